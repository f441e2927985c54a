// The share service's decoding of a Share call's items and options from whatever bytes a caller
// sends: GVariant's serialised form of (aa{sv}a{sv}), with a descriptor count first.

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(aa{sv}a{sv})"), bytes, FALSE));
  g_bytes_unref(bytes);
  GVariant* items = g_variant_get_child_value(call, 0);
  GVariant* options = g_variant_get_child_value(call, 1);
  auto decoded = tessary::service::decodeShareCall(items, options, fdCount);
  if (auto* shared = std::get_if<tessary::service::ShareCall>(&decoded)) {
    const auto arguments =
        tessary::service::shareArguments(*shared, tessary::service::filesOf(*shared));
    // Whatever the caller sent, tessary-share reads only our own options: every word that is not
    // one of them is a link of the call, which never starts with a dash.
    for (const std::string& argument : arguments.value_or(std::vector<std::string>{})) {
      static constexpr std::string_view kOurs[] = {"--note=",  "--sheet=", "--item",
                                                   "--title=", "--fd=",    "--name="};
      const bool ours = std::any_of(std::begin(kOurs), std::end(kOurs),
                                    [&](std::string_view o) { return argument.starts_with(o); });
      if (!ours && (argument.empty() || argument.front() == '-'))
        __builtin_trap();
    }
  }
  g_variant_unref(items);
  g_variant_unref(options);
  g_variant_unref(call);
  return 0;
}
