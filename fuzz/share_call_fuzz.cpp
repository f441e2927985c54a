// The share service's decoding of a Share call from whatever bytes a caller sends: GVariant's
// serialised form of its arguments (ahaa{sv}a{sv}), with the message's descriptor count first.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/service/ShareCall.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  const int fdCount = data[0] % 8;
  GBytes* bytes = g_bytes_new(data + 1, size - 1);
  GVariant* call =
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(ahaa{sv}a{sv})"), bytes, FALSE));
  g_bytes_unref(bytes);
  GVariant* handles = g_variant_get_child_value(call, 0);
  GVariant* items = g_variant_get_child_value(call, 1);
  GVariant* options = g_variant_get_child_value(call, 2);
  gsize handleCount = 0;
  const auto* values =
      static_cast<const gint32*>(g_variant_get_fixed_array(handles, &handleCount, sizeof(gint32)));
  auto decoded = tessary::service::decodeShareCall({values, handleCount}, items, options, fdCount);
  if (auto* shared = std::get_if<tessary::service::ShareCall>(&decoded)) {
    // Each of the message's descriptors reaches the child once, under one number.
    std::map<int, int> childFds;
    for (const auto& itemFiles : tessary::service::filesOf(*shared)) {
      for (const auto& file : itemFiles) {
        if (file.handle < 0 || file.handle >= fdCount ||
            childFds.try_emplace(file.handle, file.childFd).first->second != file.childFd ||
            file.childFd >= 3 + fdCount)
          __builtin_trap();
      }
    }
    const auto arguments =
        tessary::service::shareArguments(*shared, tessary::service::filesOf(*shared));
    // Whatever the caller sent, tessary-share reads only our own options: every word that is not
    // one of them is a link of the call, which never starts with a dash.
    for (const std::string& argument : arguments.value_or(std::vector<std::string>{})) {
      static constexpr std::string_view kOurs[] = {"--note-file=-", "--sheet=", "--item",
                                                   "--title=",      "--fd=",    "--name="};
      const bool ours = std::any_of(std::begin(kOurs), std::end(kOurs),
                                    [&](std::string_view o) { return argument.starts_with(o); });
      if (!ours && (argument.empty() || argument.front() == '-'))
        __builtin_trap();
    }
  }
  g_variant_unref(handles);
  g_variant_unref(items);
  g_variant_unref(options);
  g_variant_unref(call);
  return 0;
}
