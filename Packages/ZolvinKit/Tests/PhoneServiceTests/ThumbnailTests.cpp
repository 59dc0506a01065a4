// "thumb": JPEG previews of JPEG and PNG images, 404 for everything else.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstring>

#include "Harness.h"

namespace zolvin::service::testing {
namespace {

class ThumbnailTest : public ServiceTest {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("PhoneServiceTests"), 0); }

    // A grey image of the given size, saved in the format the suffix names,
    // with the saver's options in brackets after it ("a.jpg[interlace]").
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

// Images decoded whole before they can be shrunk (progressive JPEG,
// interlaced PNG) take memory in proportion to their pixels: large ones get
// no thumbnail. Others are shrunk while they are read, at any size.
TEST_F(ThumbnailTest, ImagesThatMustBeDecodedWholeAreThumbnailedOnlyWhenSmall) {
    struct Case {
        const char* name;
        const char* options;
        int width, height;
        long status;
    } cases[] = {
        {"small-progressive.jpg", "[interlace]", 600, 400, 200},
        {"small-interlaced.png", "[interlace]", 600, 400, 200},
        {"large-progressive.jpg", "[interlace]", 4200, 4000, 404},
        {"large-baseline.jpg", "", 4200, 4000, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeImage((root / "Internal" / c.name).string() + c.options, c.width, c.height);
        Response r = http->get("thumb", {{"id", idOf(std::string("Internal/") + c.name)}});
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(std::max(sizeOf(r.body).width, sizeOf(r.body).height), 256);
        }
    }
}

// A request written whole to a connection of its own; its answer is read
// later.
int sendRequest(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
        throw std::runtime_error("cannot send a request");
    return fd;
}

TEST_F(ThumbnailTest, AnUploadNeverWaitsBehindThumbnails) {
    makeImage(root / "Internal" / "large.png", 5000, 4000);
    const std::string image = idOf("Internal/large.png");
    const std::string folder = idOf("Internal");
    // More thumbnails than there are threads for them, all asked for before
    // the upload.
    const std::string thumb = "GET /fp/thumb?id=" + image +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http->port()) +
                              "\r\nX-Zolvin-Token: " + token + "\r\nConnection: close\r\n\r\n";
    std::vector<int> thumbnails;
    for (int i = 0; i < 3; ++i) thumbnails.push_back(sendRequest(http->port(), thumb));

    EXPECT_EQ(upload(folder, "note.txt", "abc").status, 201);

    // The upload was answered while every thumbnail was still being made.
    std::vector<pollfd> answers;
    for (int fd : thumbnails) answers.push_back({fd, POLLIN, 0});
    EXPECT_EQ(::poll(answers.data(), answers.size(), 0), 0)
        << "a thumbnail was answered before the upload";
    for (int fd : thumbnails) {
        std::string answer;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            answer.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        EXPECT_EQ(rawStatus(answer), 200);
    }
}

}  // namespace
}  // namespace zolvin::service::testing
