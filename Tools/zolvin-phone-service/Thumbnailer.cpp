#include "Thumbnailer.h"

#include <unistd.h>
#include <vips/vips.h>

#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_THREAD__)
// GLib and libvips (and the codecs under them) are not built with
// ThreadSanitizer and synchronise with futexes it cannot see, so their inner
// workings look like races. Only what these libraries call is exempted; this
// code's own memory accesses stay checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libvips.so\n"
           "called_from_lib:libglib-2.0.so\n"
           "called_from_lib:libgobject-2.0.so\n"
           "called_from_lib:libgio-2.0.so\n"
           "called_from_lib:libjpeg.so\n"
           "called_from_lib:libpng16.so\n"
           "called_from_lib:libspng.so\n"
           "called_from_lib:liborc-0.4.so\n"
           "called_from_lib:libexif.so\n"
           "called_from_lib:liblcms2.so\n"
           "called_from_lib:libz.so\n"
           "called_from_lib:libhwy.so\n"
           "called_from_lib:libimagequant.so\n";
}
#endif

namespace zolvin::service {

namespace {

bool startVips() {
    static bool started = [] {
        if (VIPS_INIT("zolvin-phone-service") != 0) return false;
        // A broken image is an ordinary answer (no thumbnail), not news for
        // the service's standard error.
        g_log_set_handler(
            "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        // One image at a time per request, nothing cached between requests:
        // the service decodes a file once and forgets it.
        vips_concurrency_set(1);
        vips_cache_set_max(0);
        return true;
    }();
    return started;
}

enum class Format { none, jpeg, png };

Format sniff(int fd) {
    unsigned char head[8] = {};
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return Format::none;
    static constexpr unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (std::memcmp(head, png, sizeof png) == 0) return Format::png;
    if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return Format::jpeg;
    return Format::none;
}

// Owns one GObject reference.
template <typename T>
class GRef {
  public:
    GRef() = default;
    explicit GRef(T* p) : p_(p) {}
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    ~GRef() {
        if (p_) g_object_unref(p_);
    }
    T* get() const { return p_; }
    T** out() { return &p_; }

  private:
    T* p_ = nullptr;
};

// Progressive JPEGs and interlaced PNGs are decoded whole before they can be
// shrunk (libjpeg keeps every coefficient of a progressive image), so their
// memory grows with their pixel count: beyond this many pixels (about 100 MB
// of decoder memory) they get no thumbnail. Every other image is shrunk while
// it is read (shrink-on-load for JPEG, line by line for PNG) in bounded
// memory; the second limit only keeps the time one request takes in reason.
constexpr std::uint64_t wholeDecodePixels = 16'000'000;
constexpr std::uint64_t streamedPixels = 1'000'000'000;

bool flagged(VipsImage* image, const char* field) {
    int value = 0;
    return vips_image_get_typeof(image, field) != 0 &&
           vips_image_get_int(image, field, &value) == 0 && value != 0;
}

// Reads only the header: whether decoding the image stays within the limits.
bool withinLimits(VipsSource* source) {
    GRef<VipsImage> header(
        vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!header.get()) return false;
    const std::uint64_t pixels = static_cast<std::uint64_t>(vips_image_get_width(header.get())) *
                                 static_cast<std::uint64_t>(vips_image_get_height(header.get()));
    const bool whole =
        flagged(header.get(), "jpeg-multiscan") || flagged(header.get(), "interlaced");
    return pixels <= (whole ? wholeDecodePixels : streamedPixels);
}

}  // namespace

std::optional<std::string> makeThumbnail(int fd) {
    if (sniff(fd) == Format::none || !startVips()) return std::nullopt;
    // The source reads through its own duplicate of the descriptor.
    GRef<VipsSource> source(vips_source_new_from_descriptor(fd));
    if (!source.get()) {
        vips_error_clear();
        return std::nullopt;
    }
    if (!withinLimits(source.get()) || vips_source_rewind(source.get()) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    GRef<VipsImage> image;
    if (vips_thumbnail_source(source.get(), image.out(), thumbnailSide, "height", thumbnailSide,
                              "size", VIPS_SIZE_DOWN, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", 80, "strip", TRUE, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    std::string out(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return out;
}

}  // namespace zolvin::service
