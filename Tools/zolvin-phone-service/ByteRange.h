#pragma once
// The Range header of a download: one range of bytes, or the whole file.

#include <cstdint>
#include <string_view>

namespace zolvin::service {

struct ByteRange {
    enum class Kind {
        whole,          // no usable Range header: send everything with 200
        part,           // send [first, last] with 206
        unsatisfiable,  // 416 with "Content-Range: bytes */size"
    };
    Kind kind = Kind::whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// Reads `header` (the value of Range, empty when absent) against a file of
// `size` bytes. Only one range is honoured: "bytes=A-B" (B past the end is
// cut to the end), "bytes=A-" and "bytes=-N" (the last N bytes, all of
// them when N >= size). A header that does not parse, a range whose end lies
// before its start, a unit other than bytes and a list of ranges are
// ignored (the whole file), as a server may. A start at or past the end, or
// "bytes=-0", cannot be satisfied. An empty file is always sent whole:
// no Content-Range can describe a part of it.
ByteRange parseByteRange(std::string_view header, std::uint64_t size);

}  // namespace zolvin::service
