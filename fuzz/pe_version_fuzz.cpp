// Fuzz target: the PE version-resource reader, on whole images and on bare
// version blocks. Hostile offsets and lengths must give empty values or an
// error, never a read out of bounds or an endless walk.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "shelf/version_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)quillet::shelf::read_version_info_bytes(std::span<const std::uint8_t>(data, size));
    (void)quillet::shelf::version_strings_from_block(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
