// "thumb": JPEG previews of JPEG and PNG images, 404 for everything else.

#include <vips/vips.h>

#include <algorithm>

#include "Harness.h"

namespace zolvin::service::testing {
namespace {

class ThumbnailTest : public ServiceTest {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("PhoneServiceTests"), 0); }

    // A grey image of the given size, saved in the format the suffix names.
    static void makeImage(const fs::path& path, int width, int height) {
        VipsImage* black = nullptr;
        VipsImage* grey = nullptr;
        ASSERT_EQ(vips_black(&black, width, height, "bands", 3, nullptr), 0);
        ASSERT_EQ(vips_linear1(black, &grey, 1.0, 128.0, nullptr), 0);
        g_object_unref(black);
        int rc = vips_image_write_to_file(grey, path.c_str(), nullptr);
        g_object_unref(grey);
        ASSERT_EQ(rc, 0) << vips_error_buffer();
    }

    struct Size {
        int width = 0;
        int height = 0;
        std::string loader;
    };
    static Size sizeOf(const std::string& bytes) {
        VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
        if (!image) return {};
        Size s{vips_image_get_width(image), vips_image_get_height(image), ""};
        const char* loader = nullptr;
        if (vips_image_get_string(image, "vips-loader", &loader) == 0 && loader) s.loader = loader;
        g_object_unref(image);
        return s;
    }
};

TEST_F(ThumbnailTest, ImagesGetAJpegNoLargerThan256) {
    struct Case {
        const char* name;
        int width, height;
        int expectWidth, expectHeight;
    } cases[] = {
        {"wide.png", 1000, 500, 256, 128},    {"tall.jpg", 300, 900, 85, 256},
        {"square.jpeg", 512, 512, 256, 256},  {"small.png", 40, 30, 40, 30},
        {"misnamed.txt", 600, 300, 256, 128},  // the contents decide, not the name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = root / "Internal" / c.name;
        if (std::string(c.name) == "misnamed.txt") {
            makeImage(root / "Internal" / "source.png", c.width, c.height);
            fs::rename(root / "Internal" / "source.png", path);
        } else {
            makeImage(path, c.width, c.height);
        }
        Response r = http->get("thumb", {{"id", idOf(std::string("Internal/") + c.name)}});
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "image/jpeg");
        ASSERT_GE(r.body.size(), 3u);
        EXPECT_EQ(r.body.substr(0, 3), std::string("\xFF\xD8\xFF"));
        Size s = sizeOf(r.body);
        EXPECT_EQ(s.loader, "jpegload_buffer");
        EXPECT_EQ(s.width, c.expectWidth);
        EXPECT_EQ(s.height, c.expectHeight);
        EXPECT_LE(std::max(s.width, s.height), 256);
    }
}

TEST_F(ThumbnailTest, EverythingElseIs404) {
    writeFile(root / "Internal" / "notes.txt", "plain text, long enough to sniff");
    writeFile(root / "Internal" / "empty.png", "");
    writeFile(root / "Internal" / "broken.png",
              std::string("\x89PNG\r\n\x1A\n", 8) + "garbage after the signature");
    writeFile(root / "Internal" / "broken.jpg",
              std::string("\xFF\xD8\xFF\xE0", 4) + "no image here");
    // A 1x1 GIF: an image, but not one of the two kinds that get previews.
    writeFile(root / "Internal" / "picture.gif",
              std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
                          "!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00"
                          "\x00\x02\x02D\x01\x00;",
                          43));
    fs::create_directory(root / "Internal" / "Photos.png");
    for (const char* path :
         {"Internal/notes.txt", "Internal/empty.png", "Internal/broken.png", "Internal/broken.jpg",
          "Internal/picture.gif", "Internal/Photos.png", "Internal"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(http->get("thumb", {{"id", idOf(path)}}).status, 404);
    }
    EXPECT_EQ(http->get("thumb", {{"id", "root"}}).status, 404);
}

}  // namespace
}  // namespace zolvin::service::testing
