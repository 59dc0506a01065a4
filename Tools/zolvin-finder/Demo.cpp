#include "Demo.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "DomainSetup.h"
#include "FileProvider/FileProviderError.h"
#include "FileProviderExtension.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/TokenFile.h"
#include "HostTypes.h"

namespace zolvin::finder {

namespace fs = std::filesystem;
using zk::fp::ItemIdentifier;
using ItemPtr = std::shared_ptr<const zk::fp::Item>;

namespace {

class DemoFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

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

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw DemoFailure("cannot write " + path.string());
}

// Two storages, a camera folder with real photos, documents, a nested tree
// and a file with a non-ASCII name.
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

fs::path findService(const char* argv0) {
    if (const char* env = std::getenv("ZOLVIN_PHONE_SERVICE")) return env;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) self = argv0;
    fs::path sibling =
        self.parent_path().parent_path() / "zolvin-phone-service" / "zolvin-phone-service";
    if (fs::exists(sibling)) return sibling;
    return "zolvin-phone-service";
}

struct Service {
    pid_t pid = -1;
    int port = 0;

    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = -1;
        }
    }
};

// Starts the service and reads its first line for the port.
Service startService(const fs::path& binary, const fs::path& root, const fs::path& tokenFile,
                     const fs::path& stateDir, bool keep) {
    int out[2];
    if (pipe(out) != 0) throw DemoFailure("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw DemoFailure("fork failed");
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        if (keep) setsid();
        // The demo blocks its signals for its own handling; the service must
        // get them.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl(binary.c_str(), binary.c_str(), "--root", root.c_str(), "--port", "0", "--token-file",
              tokenFile.c_str(), "--state-dir", stateDir.c_str(), static_cast<char*>(nullptr));
        std::fprintf(stderr, "zolvin-finder: cannot run %s\n", binary.c_str());
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    Service service{pid, 0};
    auto colon = line.rfind(':');
    if (line.rfind("listening on 127.0.0.1:", 0) != 0 || colon == std::string::npos) {
        service.stop();
        throw DemoFailure("the phone service did not start (" + binary.string() + ")");
    }
    service.port = std::atoi(line.c_str() + colon + 1);
    return service;
}

// Blocking forms of the host calls, for a readable walk-through.
class Host {
  public:
    explicit Host(std::shared_ptr<PhoneFileProvider> provider) : provider_(std::move(provider)) {}

    ItemPtr item(const ItemIdentifier& id) {
        using A = std::pair<ItemPtr, std::optional<zk::PlatformError>>;
        auto w = std::make_shared<Answer<A>>();
        provider_->item(id, {}, [w](ItemPtr i, std::optional<zk::PlatformError> e) {
            w->set({i, e});
        });
        auto [i, e] = w->wait(std::chrono::seconds(60));
        if (e) throw DemoFailure("item: " + e->localizedDescription());
        return i;
    }

    zk::fp::ItemList list(const ItemIdentifier& container) {
        struct Observer : zk::fp::EnumerationObserver {
            zk::fp::ItemList items;
            Answer<std::optional<zk::PlatformError>> done;
            void didEnumerateItems(zk::fp::ItemList batch) override {
                items.insert(items.end(), batch.begin(), batch.end());
            }
            void finishEnumeratingUpToPage(std::optional<zk::fp::Page>) override {
                done.set(std::nullopt);
            }
            void finishEnumeratingWithError(zk::PlatformError e) override { done.set(e); }
        };
        auto observer = std::make_shared<Observer>();
        provider_->enumerator(container, {})->enumerateItems(observer, {});
        if (auto e = observer->done.wait(std::chrono::seconds(60)))
            throw DemoFailure("enumerate: " + e->localizedDescription());
        return observer->items;
    }

    ItemPtr child(const ItemIdentifier& folder, const std::string& name) {
        for (auto& i : list(folder))
            if (i->filename() == name) return i;
        throw DemoFailure("no item named " + name);
    }

    zk::Data anchor(const ItemIdentifier& container) {
        auto w = std::make_shared<Answer<std::optional<zk::Data>>>();
        provider_->enumerator(container, {})->currentSyncAnchor([w](std::optional<zk::Data> a) {
            w->set(a);
        });
        auto a = w->wait(std::chrono::seconds(60));
        if (!a) throw DemoFailure("no sync anchor");
        return *a;
    }

    struct Changes {
        zk::fp::ItemList updated;
        std::vector<ItemIdentifier> deleted;
        zk::Data anchor;
    };
    Changes changes(const ItemIdentifier& container, zk::Data since) {
        struct Observer : zk::fp::ChangeObserver {
            Changes changes;
            Answer<std::optional<zk::PlatformError>> done;
            void didUpdateItems(zk::fp::ItemList items) override { changes.updated = items; }
            void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> ids) override {
                changes.deleted = ids;
            }
            void finishEnumeratingChangesUpToSyncAnchor(zk::Data a, bool) override {
                changes.anchor = a;
                done.set(std::nullopt);
            }
            void finishEnumeratingWithError(zk::PlatformError e) override { done.set(e); }
        };
        auto observer = std::make_shared<Observer>();
        provider_->enumerator(container, {})->enumerateChanges(observer, since);
        if (auto e = observer->done.wait(std::chrono::seconds(60)))
            throw DemoFailure("changes: " + e->localizedDescription());
        return observer->changes;
    }

    std::pair<std::string, ItemPtr> fetch(const ItemIdentifier& id) {
        using A = std::tuple<std::optional<std::string>, ItemPtr, std::optional<zk::PlatformError>>;
        auto w = std::make_shared<Answer<A>>();
        provider_->fetchContents(
            id, std::nullopt, {},
            [w](std::optional<std::string> u, ItemPtr i, std::optional<zk::PlatformError> e) {
                w->set({u, i, e});
            });
        auto [url, item, error] = w->wait(std::chrono::seconds(60));
        if (error) throw DemoFailure("fetch: " + error->localizedDescription());
        return {*url, item};
    }

    std::vector<std::pair<std::string, std::size_t>> thumbnails(
        const std::vector<ItemIdentifier>& ids) {
        auto sizes = std::make_shared<
            std::pair<std::mutex, std::vector<std::pair<std::string, std::size_t>>>>();
        auto w = std::make_shared<Answer<std::optional<zk::PlatformError>>>();
        provider_->fetchThumbnails(
            ids, {256, 256},
            [sizes](ItemIdentifier id, std::optional<zk::Data> image,
                    std::optional<zk::PlatformError>) {
                std::lock_guard lock(sizes->first);
                sizes->second.emplace_back(id.rawValue, image ? image->size() : 0);
            },
            [w](std::optional<zk::PlatformError> e) { w->set(e); });
        if (auto e = w->wait(std::chrono::seconds(60)))
            throw DemoFailure("thumbnails: " + e->localizedDescription());
        std::lock_guard lock(sizes->first);
        return sizes->second;
    }

    ItemPtr change(bool create, ItemPtr itemTemplate, zk::fp::ItemFields fields,
                   std::optional<std::string> contents) {
        using A = std::pair<ItemPtr, std::optional<zk::PlatformError>>;
        auto w = std::make_shared<Answer<A>>();
        auto handler = [w](ItemPtr i, zk::fp::ItemFields, bool,
                           std::optional<zk::PlatformError> e) {
            w->set({i, e});
        };
        if (create) {
            provider_->createItem(itemTemplate, fields, contents, {}, {}, handler);
        } else {
            provider_->modifyItem(itemTemplate, {}, fields, contents, {}, {}, handler);
        }
        auto [i, e] = w->wait(std::chrono::seconds(60));
        if (e)
            throw DemoFailure(std::string(create ? "create: " : "modify: ") +
                              e->localizedDescription());
        return i;
    }

    void remove(const ItemIdentifier& id) {
        auto w = std::make_shared<Answer<std::optional<zk::PlatformError>>>();
        provider_->deleteItem(id, {}, {}, {},
                              [w](std::optional<zk::PlatformError> e) { w->set(e); });
        if (auto e = w->wait(std::chrono::seconds(60)))
            throw DemoFailure("delete: " + e->localizedDescription());
    }

  private:
    std::shared_ptr<PhoneFileProvider> provider_;
};

std::string describe(const zk::fp::Item& item) {
    std::string kind = item.contentType() ? item.contentType()->identifier() : "?";
    std::string text = item.filename() + "  [" + kind;
    if (auto size = item.documentSize()) text += ", " + std::to_string(*size) + " bytes";
    return text + "]";
}

void step(int n, const std::string& title) {
    std::printf("\n%d. %s\n", n, title.c_str());
}

}  // namespace

const char* demoHelp() {
    return "usage: zolvin-finder demo [--keep]\n\n"
           "Starts the reference phone service on a generated sample phone (two storages,\n"
           "a camera folder with photos, documents, a nested folder tree, a file with a\n"
           "non-ASCII name), makes a domain for it with a fresh random token, and walks\n"
           "through the calls a file manager makes: look up the root, list folders, fetch a\n"
           "file, fetch thumbnails, copy a file in, rename and move it, read the changes\n"
           "since an anchor, delete it. Then it stops the service and removes what it made.\n\n"
           "  --keep   leave the service and the sample phone in place and print how to\n"
           "           point zolvin-finder at them";
}

int runDemo(const std::vector<std::string>& args, const char* argv0) {
    bool keep = false;
    for (const auto& a : args) {
        if (a == "--keep") {
            keep = true;
        } else {
            throw UsageError("demo: unknown argument " + a);
        }
    }
    char pattern[] = "/tmp/zolvin-demo-XXXXXX";
    if (!mkdtemp(pattern)) throw UsageError("demo: cannot make a temporary directory");
    fs::path work = pattern;
    Service service;
    int status = 0;
    try {
        fs::path phone = work / "phone";
        fs::create_directories(phone);
        makeSamplePhone(phone);
        fs::path tokenFile = work / "token";
        {
            zk::FileDescriptor fd(
                open(tokenFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            std::string token = zk::randomToken();
            if (!fd || zk::writeFull(fd.get(), token.data(), token.size()) < 0 ||
                !fd.closeNoThrow())
                throw DemoFailure("cannot write the token file");
        }
        fs::create_directories(work / "cache");
        service = startService(findService(argv0), phone, tokenFile, work / "state", keep);
        std::printf("Sample phone in %s, served on 127.0.0.1:%d\n", phone.c_str(), service.port);

        DomainSetup setup = domainForPort(std::to_string(service.port), tokenFile.string(),
                                          "demo-phone", "Demo Phone");
        setup.temporaryDirectory = (work / "cache").string();
        installManager(setup);
        Host host(zolvin::makeExtension(setup.domain));
        const auto root = ItemIdentifier::rootContainer();

        step(1, "Look up the root");
        auto rootItem = host.item(root);
        std::printf("   %s (capabilities %llu)\n", rootItem->filename().c_str(),
                    static_cast<unsigned long long>(
                        rootItem->capabilities().value_or(zk::fp::ItemCapabilities{}).rawValue));

        step(2, "List the root: the phone's storages");
        for (auto& i : host.list(root)) std::printf("   %s\n", describe(*i).c_str());

        step(3, "List a folder: Internal storage/DCIM/Camera");
        auto internal = host.child(root, "Internal storage");
        auto camera =
            host.child(host.child(internal->itemIdentifier(), "DCIM")->itemIdentifier(), "Camera");
        auto photos = host.list(camera->itemIdentifier());
        for (auto& i : photos) std::printf("   %s\n", describe(*i).c_str());

        auto anchor = host.anchor(ItemIdentifier::workingSet());

        step(4, "Open a file: Documents/Überweisung – März.txt");
        auto documents = host.child(internal->itemIdentifier(), "Documents");
        auto letter = host.child(documents->itemIdentifier(), "Überweisung – März.txt");
        auto [path, fetched] = host.fetch(letter->itemIdentifier());
        std::ifstream in(path);
        std::string firstLine;
        std::getline(in, firstLine);
        std::printf("   downloaded to %s\n   it reads: %s\n", path.c_str(), firstLine.c_str());
        fs::remove(path);

        step(5, "Thumbnails of the photos");
        std::vector<ItemIdentifier> ids;
        for (auto& p : photos) ids.push_back(p->itemIdentifier());
        for (auto& [id, bytes] : host.thumbnails(ids))
            std::printf("   %s: %s\n", id.c_str(),
                        bytes ? (std::to_string(bytes) + " bytes of JPEG").c_str() : "none");

        step(6, "Copy a file onto the phone: Documents/Notes from the computer.txt");
        fs::path local = work / "notes.txt";
        writeText(local, "Written on the computer, copied to the phone.\n");
        auto created = host.change(
            true,
            std::make_shared<TemplateItem>(ItemIdentifier("new"), documents->itemIdentifier(),
                                           "Notes from the computer.txt"),
            {}, local.string());
        std::printf("   created %s\n", describe(*created).c_str());

        step(7, "Rename it to Notes.txt");
        auto renamed =
            host.change(false,
                        std::make_shared<TemplateItem>(created->itemIdentifier(),
                                                       documents->itemIdentifier(), "Notes.txt"),
                        zk::fp::ItemField::filename, std::nullopt);
        std::printf("   now %s\n", describe(*renamed).c_str());

        step(8, "Move it to the SD card");
        auto card = host.child(root, "SD card");
        auto moved =
            host.change(false,
                        std::make_shared<TemplateItem>(created->itemIdentifier(),
                                                       card->itemIdentifier(), "Notes.txt"),
                        zk::fp::ItemField::parentItemIdentifier, std::nullopt);
        std::printf("   now in %s\n", moved->parentItemIdentifier() == card->itemIdentifier()
                                          ? card->filename().c_str()
                                          : moved->parentItemIdentifier().rawValue.c_str());

        step(9, "Read the changes since the anchor taken before step 4");
        auto changes = host.changes(ItemIdentifier::workingSet(), anchor);
        for (auto& i : changes.updated) std::printf("   updated: %s\n", describe(*i).c_str());
        for (auto& i : changes.deleted) std::printf("   deleted: %s\n", i.rawValue.c_str());
        if (changes.updated.empty() && changes.deleted.empty()) std::printf("   (none)\n");

        step(10, "Delete it");
        host.remove(created->itemIdentifier());
        std::printf("   deleted; the SD card holds:\n");
        for (auto& i : host.list(card->itemIdentifier()))
            std::printf("   %s\n", describe(*i).c_str());

        if (keep) {
            std::printf(
                "\nThe service keeps running (pid %d). Try:\n"
                "  zolvin-finder --port %d --token-file %s enumerate @root\n"
                "Stop it with: kill %d; rm -rf %s\n",
                service.pid, service.port, tokenFile.c_str(), service.pid, work.c_str());
            std::fflush(stdout);
            return 0;
        }
        std::printf("\nDone.\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zolvin-finder demo: %s\n", e.what());
        status = 1;
    }
    service.stop();
    std::error_code ec;
    fs::remove_all(work, ec);
    return status;
}

}  // namespace zolvin::finder
