// The share service's decoding of a Share call's items and options from whatever bytes a caller
// sends: GVariant's serialised form of (aa{sv}a{sv}), with a descriptor count first.

#include <cstddef>
#include <cstdint>

#include "host/service/ShareCall.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  const int fdCount = data[0] % 8;
  GBytes* bytes = g_bytes_new(data + 1, size - 1);
  GVariant* call = g_variant_ref_sink(
      g_variant_new_from_bytes(G_VARIANT_TYPE("(aa{sv}a{sv})"), bytes, FALSE));
  g_bytes_unref(bytes);
  GVariant* items = g_variant_get_child_value(call, 0);
  GVariant* options = g_variant_get_child_value(call, 1);
  auto decoded = tessary::service::decodeShareCall(items, options, fdCount);
  if (auto* shared = std::get_if<tessary::service::ShareCall>(&decoded))
    (void)tessary::service::shareArguments(*shared, tessary::service::filesOf(*shared));
  g_variant_unref(items);
  g_variant_unref(options);
  g_variant_unref(call);
  return 0;
}
