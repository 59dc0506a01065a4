/*
 * Builds a small folder tree that stands in for a phone's storage. The photos are computed pixel
 * by pixel and encoded by libvips, which starts when the first one is written; the other files are
 * fixed texts. A step that fails throws, and what was written before it stays on disk.
 */
#include "SamplePhone.h"

#include <vips/vips.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include "Demo.h"

namespace zolvin::finder {

namespace fs = std::filesystem;

namespace {

// libvips comes with ZolvinFinderHost (its thumbnail cache); starting it
// again is harmless.
void startVips() {
    // The static runs the start once, and a failed start is remembered, so each later call throws
    // too.
    static const bool started = VIPS_INIT("zolvin-finder") == 0;
    if (!started) throw DemoFailure("cannot start libvips");
}

// The seed shifts only the green wave, which makes the photos differ in content.
void writeJPEG(const fs::path& path, int width, int height, int seed) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Rows follow each other with three bytes per pixel: at width 720, x 2 and y 1 begin
            // at byte (720 + 2) * 3 = 2166.
            auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            double fx = double(x) / width, fy = double(y) / height;
            p[0] = static_cast<unsigned char>(255 * fx);
            // The wave stays between 1 and 255, so the cast to a byte cannot overflow.
            p[1] = static_cast<unsigned char>(128 + 127 * std::sin(6.28 * (fy + seed * 0.2)));
            p[2] = static_cast<unsigned char>(255 * (1 - fx) * fy);
        }
    startVips();
    VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height,
                                                       3, VIPS_FORMAT_UCHAR);
    if (!image || vips_jpegsave(image, path.c_str(), "Q", 85, nullptr) != 0) {
        if (image) g_object_unref(image);
        throw DemoFailure("cannot write " + path.string() + ": " + vips_error_buffer());
    }
    g_object_unref(image);
}

}  // namespace

// The parent folder must exist. A failed open is also caught by the test after writing, because
// the stream stays in its failed state.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw DemoFailure("cannot write " + path.string());
}

// Existing folders are accepted and files of the same names are overwritten.
void makeSamplePhone(const fs::path& root) {
    fs::path internal = root / "Internal storage";
    fs::path card = root / "SD card";
    fs::create_directories(internal / "DCIM" / "Camera");
    fs::create_directories(internal / "Documents");
    fs::create_directories(internal / "Music" / "Albums" / "2024" / "Live");
    fs::create_directories(card / "Backups");
    for (int i = 1; i <= 4; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
        // The widths run from 720 to 960, so each photo also has its own size.
        writeJPEG(internal / "DCIM" / "Camera" / name, 640 + 80 * i, 480, i);
    }
    writeText(internal / "Documents" / "Shopping list.txt", "milk\nbread\ncoffee\n");
    writeText(internal / "Documents" / "Überweisung – März.txt",
              "Überweisung von 42,00 € am 3. März\n");
    writeText(internal / "Music" / "Albums" / "2024" / "Live" / "setlist.txt",
              "1. Intro\n2. Encore\n");
    writeText(card / "Backups" / "contacts.vcf", "BEGIN:VCARD\nFN:Ada\nEND:VCARD\n");
}

}  // namespace zolvin::finder
