#include "SamplePhone.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include "Demo.h"

namespace zolvin::finder {

namespace fs = std::filesystem;

namespace {

// libvips, loaded only when the demo runs: linking it would load its hundred
// libraries into every zolvin-finder command.
struct Vips {
    using Init = int (*)(const char*);
    using FromMemory = void* (*)(const void*, std::size_t, int, int, int, int);
    using JpegSave = int (*)(void*, const char*, ...);
    using Unref = void (*)(void*);
    using ErrorBuffer = const char* (*)();
    Init init = nullptr;
    FromMemory fromMemory = nullptr;
    JpegSave jpegsave = nullptr;
    Unref unref = nullptr;
    ErrorBuffer errorBuffer = nullptr;

    static const Vips& get() {
        static const Vips vips = [] {
            Vips v;
            void* lib = dlopen("libvips.so.42", RTLD_NOW | RTLD_LOCAL);
            if (!lib) throw DemoFailure(std::string("cannot load libvips: ") + dlerror());
            v.init = reinterpret_cast<Init>(dlsym(lib, "vips_init"));
            v.fromMemory =
                reinterpret_cast<FromMemory>(dlsym(lib, "vips_image_new_from_memory_copy"));
            v.jpegsave = reinterpret_cast<JpegSave>(dlsym(lib, "vips_jpegsave"));
            v.unref = reinterpret_cast<Unref>(dlsym(lib, "g_object_unref"));
            v.errorBuffer = reinterpret_cast<ErrorBuffer>(dlsym(lib, "vips_error_buffer"));
            if (!v.init || !v.fromMemory || !v.jpegsave || !v.unref || !v.errorBuffer ||
                v.init("zolvin-finder") != 0)
                throw DemoFailure("cannot start libvips");
            return v;
        }();
        return vips;
    }
};

void writeJPEG(const fs::path& path, int width, int height, int seed) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            double fx = double(x) / width, fy = double(y) / height;
            p[0] = static_cast<unsigned char>(255 * fx);
            p[1] = static_cast<unsigned char>(128 + 127 * std::sin(6.28 * (fy + seed * 0.2)));
            p[2] = static_cast<unsigned char>(255 * (1 - fx) * fy);
        }
    const Vips& vips = Vips::get();
    constexpr int kUchar = 0;  // VIPS_FORMAT_UCHAR
    void* image = vips.fromMemory(pixels.data(), pixels.size(), width, height, 3, kUchar);
    if (!image || vips.jpegsave(image, path.c_str(), "Q", 85, nullptr) != 0) {
        if (image) vips.unref(image);
        throw DemoFailure("cannot write " + path.string() + ": " + vips.errorBuffer());
    }
    vips.unref(image);
}

}  // namespace

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw DemoFailure("cannot write " + path.string());
}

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
