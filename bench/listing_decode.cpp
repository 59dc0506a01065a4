// Decoding a listing of 100,000 realistic entries into PhoneListing, against
// the limit: simdjson's On-Demand walk over the same bytes that visits every
// field without building records (compiled for this CPU, see
// listing_decode.cmake).
#include <simdjson.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "RecordCoding.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds the input as JSON text from a fixed seed, so repeated runs of the same program decode the
// same bytes. The records are freed on return and only the text is kept.
std::string makeListing(std::size_t count) {
    std::mt19937_64 rng(42);
    // Names mix plain ASCII, multi-byte UTF-8 and inner spaces, so string decoding meets more than
    // the simplest case.
    const char* words[] = {"IMG",  "Urlaub", "Été",          "Größe", "notes",
                           "Фото", "写真",   "report final", "a b c", "Ωmega"};
    const char* exts[] = {".jpg", ".HEIC", ".mp4", ".pdf", ".txt", "", ".tar.gz"};
    zolvin::PhoneListing listing;
    listing.items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        zolvin::PhoneEntry e;
        e.id = "e" + std::to_string(1000000 + i);
        e.parentID = "f" + std::to_string(rng() % 500);
        e.name = std::string(words[rng() % 10]) + " " + std::to_string(i) + exts[rng() % 7];
        e.isFolder = rng() % 10 == 0;
        e.isStorage = false;
        // One entry in a hundred gets a huge size; the shift by one keeps it below 2^63. The
        // others stay under 50,000,000.
        e.size = (rng() % 100 == 0) ? (rng() >> 1) : rng() % 50000000;  // up to 2^63
        // About one entry in five keeps no modification time. Dividing by 7 gives most of the
        // others a long fraction, which makes the number costlier to parse than a whole one.
        if (rng() % 5 != 0) e.modified = 1.6e9 + static_cast<double>(rng() % 100000000) / 7.0;
        listing.items.push_back(std::move(e));
    }
    listing.anchor = "anchor-123";
    return zolvin::toJSON(listing);
}

// Visits every value of every entry, as a decoder must, and keeps a checksum
// so the work is not optimised away.
std::uint64_t walk(simdjson::ondemand::parser& parser, const simdjson::padded_string& json) {
    std::uint64_t sum = 0;
    auto doc = parser.iterate(json);
    for (auto field : doc.get_object()) {
        std::string_view key = field.unescaped_key();
        if (key == "items") {
            for (auto item : field.value().get_array()) {
                for (auto member : item.get_object()) {
                    auto v = member.value();
                    switch (v.type()) {
                        case simdjson::ondemand::json_type::string:
                            // Asking for the string makes simdjson unescape it, so the walk pays
                            // for the text and does not merely skip over it.
                            sum += std::string_view(v.get_string()).size();
                            break;
                        case simdjson::ondemand::json_type::boolean:
                            sum += bool(v.get_bool());
                            break;
                        case simdjson::ondemand::json_type::number:
                            // A size just below 2^63 may round up to 2^63 as a double, which still
                            // fits the unsigned 64-bit type.
                            sum += static_cast<std::uint64_t>(double(v.get_double()));
                            break;
                        default:
                            break;
                    }
                }
            }
        } else {
            // Fields beside "items", such as the anchor, are read as strings; a value of another
            // type makes the conversion throw.
            sum += std::string_view(field.value().get_string()).size();
        }
    }
    return sum;
}

// A running total for the whole process, so only the difference between two readings says
// anything.
long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Linux gives ru_maxrss in KiB. It is a high-water mark that does not fall when memory is freed.
double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Best of the rounds. What a round returns is kept until the next one, so
// freeing the previous records is not counted as decoding.
template <typename F>
double bestSeconds(int rounds, F&& f) {
    double best = 1e9;
    [[maybe_unused]] decltype(f()) kept{};
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        auto result = f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        // Runs after the clock was read. Moving the new result in frees the previous one, so two
        // results exist while f() runs from the second round on.
        kept = std::move(result);
    }
    return best;
}

}  // namespace

int main() {
    const std::string json = makeListing(100000);
    const double mb = static_cast<double>(json.size()) / 1e6;
    // This mark already covers building the listing, so the later difference is what the first
    // decode adds beyond it.
    const double idle = peakMiB();

    auto t0 = Clock::now();
    auto first = zolvin::JSONDecoder::shared().decode<zolvin::PhoneListing>(json);
    double firstSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Has to be read before the loops below, which could raise the mark further.
    const double peak = peakMiB() - idle;
    if (first.items.size() != 100000) return 1;

    std::size_t sink = 0;
    double copySeconds = bestSeconds(15, [&] {
        auto l = zolvin::JSONDecoder::shared().decode<zolvin::PhoneListing>(json);
        sink += l.items.size();
        return l;
    });
    // The client hands its response bodies over as they are, so the steady
    // state decodes in place.
    std::string body = json;
    const long faultsBefore = minorFaults();
    double decodeSeconds = bestSeconds(15, [&] {
        auto l = zolvin::JSONDecoder::shared().decodeInPlace<zolvin::PhoneListing>(body);
        sink += l.items.size();
        return l;
    });
    // The divisor must match the number of rounds passed to bestSeconds above.
    const long faultsPerDecode = (minorFaults() - faultsBefore) / 15;
    // simdjson needs readable padding behind the text; this copy provides it and is made outside
    // the timing.
    simdjson::padded_string padded(json);
    // Shared by all rounds, so its buffers can be reused and the walk is not charged for
    // allocating them each time.
    simdjson::ondemand::parser parser;
    double walkSeconds = bestSeconds(15, [&] { return walk(parser, padded); });

    std::printf("listing: %.1f MB, %zu entries, on-demand kernel %s (sink %zu)\n", mb,
                first.items.size(), simdjson::get_active_implementation()->name().c_str(),
                sink % 10);
    std::printf("page faults per steady decode: %ld\n", faultsPerDecode);
    // Higher is better: a walk of 20 ms against a decode of 40 ms gives 0.50, and 1.00 means
    // decoding is as fast as the bare walk.
    std::printf("figure: listing_decode_vs_simdjson_walk = %.2f ratio\n",
                walkSeconds / decodeSeconds);
    std::printf("figure: listing_decode_mb_s = %.0f MB/s\n", mb / decodeSeconds);
    std::printf("figure: listing_decode_copying_input_ms = %.1f ms\n", copySeconds * 1e3);
    std::printf("figure: listing_decode_ms = %.1f ms\n", decodeSeconds * 1e3);
    std::printf("figure: listing_decode_first_ms = %.1f ms\n", firstSeconds * 1e3);
    std::printf("figure: simdjson_walk_mb_s = %.0f MB/s\n", mb / walkSeconds);
    std::printf("figure: listing_decode_peak_mib = %.1f MiB\n", peak);
    return 0;
}
