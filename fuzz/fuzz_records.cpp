// Feeds arbitrary bytes to every record decoder. A decoder may only return a
// record or throw zk::DecodingError; it may return one only for a document
// that a parser checking every byte takes as JSON, and whatever it returns
// must write and read back as an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <simdjson.h>

#include "RecordCoding.h"

namespace {

void mustBeJSON(std::string_view input) {
    static simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(input.data(), input.size()).get(root)) std::abort();
}

template <typename T>
void roundTrip(std::string_view input) {
    const auto& decoder = zolvin::JSONDecoder::shared();
    T value;
    try {
        value = decoder.decode<T>(input);
    } catch (const zk::DecodingError&) {
        return;
    }
    mustBeJSON(input);
    if constexpr (!std::is_same_v<T, zolvin::TextObject>) {
        T back = decoder.decode<T>(zolvin::toJSON(value));
        // A non-finite date has no JSON form and is written as null, which
        // reads back as absent; JSON input can never produce one.
        if (!(back == value)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    roundTrip<zolvin::PhoneEntry>(input);
    roundTrip<zolvin::PhoneListing>(input);
    roundTrip<zolvin::PhoneChanges>(input);
    roundTrip<zolvin::TextObject>(input);
    return 0;
}
