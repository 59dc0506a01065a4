/*
 * Plays a fixed ten-step session against a phone service that it starts on generated data, with
 * everything kept under one temporary directory. The phone folder, token file, cache folder,
 * service, domain manager and host are set up in that order, because later pieces use earlier
 * ones. Steps reuse identifiers from the answers of earlier steps, so they cannot be reordered
 * freely. An answer with an error becomes an exception in orFail and ends the walk; the code after
 * the catch block then stops the service and removes the directory. With --keep, a successful walk
 * returns before that cleanup.
 */
#include "Demo.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "BlockingHost.h"
#include "DomainSetup.h"
#include "FileProvider/FileProviderError.h"
#include "FileProviderExtension.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/TokenFile.h"
#include "Logging/Logger.h"
#include "SamplePhone.h"
#include "ServiceProcess.h"

namespace zolvin::finder {

namespace fs = std::filesystem;
using zk::fp::ItemIdentifier;
using zk::host::BlockingHost;
using zk::host::ItemPtr;
using zk::host::TemplateItem;

namespace {

// The walk stops at the first call that answers with an error.
template <typename Answer>
Answer orFail(Answer answer, const char* call) {
    // The call name leads the message, so a listing that fails reads "enumerate: " and then the
    // provider's own description.
    if (answer.error)
        throw DemoFailure(std::string(call) + ": " + answer.error->localizedDescription());
    return answer;
}

// Finds an item by listing the whole folder and comparing names byte for byte, so a path of three
// names costs three listings. The first match wins, and no match ends the demo.
ItemPtr child(const BlockingHost& host, const ItemIdentifier& folder, const std::string& name) {
    // orFail returns by value, and the loop binds to a member of that temporary, which keeps the
    // whole answer alive until the loop ends. If it returned a reference to its parameter, the
    // items would dangle.
    for (auto& i : orFail(host.list(folder), "enumerate").items)
        if (i->filename() == name) return i;
    throw DemoFailure("no item named " + name);
}

// Names and contents come from the phone: shown escaped, never raw.
std::string shown(std::string_view text) {
    return zk::escapeControlCharacters(text);
}

// Gives one line such as "a.txt  [T, 12 bytes]" for a 12-byte item of type T. An unknown type
// shows as "?", and an item without a size loses the comma part. Escaping comes last so that it
// covers the name and the type alike.
std::string describe(const zk::fp::Item& item) {
    std::string kind = item.contentType() ? item.contentType()->identifier() : "?";
    std::string text = item.filename() + "  [" + kind;
    if (auto size = item.documentSize()) text += ", " + std::to_string(*size) + " bytes";
    return shown(text + "]");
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
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zolvin-demo-XXXXXX";
    // Thrown outside the try block: nothing has been made yet, so there is nothing to clean up and
    // the caller gets the exception.
    if (!mkdtemp(pattern)) throw UsageError("demo: cannot make a temporary directory");
    fs::path work = pattern;
    // Declared before the try block so that the cleanup after it can reach the service. If a step
    // before startService throws, stop() runs on this default value.
    Service service;
    int status = 0;
    try {
        fs::path phone = work / "phone";
        fs::create_directories(phone);
        makeSamplePhone(phone);
        fs::path tokenFile = work / "token";
        {
            // O_EXCL refuses a file that already exists, and mode 0600 keeps the token readable by
            // its owner alone. A failed close counts as a failed write, and the file is complete
            // and closed before the service is pointed at it.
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

        // The port is known only once the service has started, so the domain is built after it.
        DomainSetup setup = domainForPort(std::to_string(service.port), tokenFile.string(),
                                          "demo-phone", "Demo Phone");
        // Replaces the default cache folder, so that fetched files land inside the work directory
        // and go away with it.
        setup.temporaryDirectory = (work / "cache").string();
        installManager(setup);
        const BlockingHost host(zolvin::makeExtension(setup.domain), std::chrono::seconds(60));
        const auto root = ItemIdentifier::rootContainer();

        step(1, "Look up the root");
        auto rootItem = orFail(host.item(root), "item").item;
        std::printf("   %s (capabilities %llu)\n", shown(rootItem->filename()).c_str(),
                    static_cast<unsigned long long>(
                        rootItem->capabilities().value_or(zk::fp::ItemCapabilities{}).rawValue));

        step(2, "List the root: the phone's storages");
        for (auto& i : orFail(host.list(root), "enumerate").items)
            std::printf("   %s\n", describe(*i).c_str());

        step(3, "List a folder: Internal storage/DCIM/Camera");
        auto internal = child(host, root, "Internal storage");
        auto camera = child(host, child(host, internal->itemIdentifier(), "DCIM")->itemIdentifier(),
                            "Camera");
        auto photos = orFail(host.list(camera->itemIdentifier()), "enumerate").items;
        for (auto& i : photos) std::printf("   %s\n", describe(*i).c_str());

        // Taken before the first write, so that step 9 reports on the create, rename and move that
        // follow. Step 9 dereferences the anchor, hence the check right after.
        auto anchor = host.anchor(*host.enumerator(ItemIdentifier::workingSet()));
        if (!anchor) throw DemoFailure("no sync anchor");

        step(4, "Open a file: Documents/Überweisung – März.txt");
        auto documents = child(host, internal->itemIdentifier(), "Documents");
        auto letter = child(host, documents->itemIdentifier(), "Überweisung – März.txt");
        std::string path =
            orFail(host.fetch(letter->itemIdentifier()), "fetch").location.value_or("");
        std::ifstream in(path);
        std::string firstLine;
        std::getline(in, firstLine);
        std::printf("   downloaded to %s\n   it reads: %s\n", shown(path).c_str(),
                    shown(firstLine).c_str());
        // The fetched copy belongs to the caller, and its first line has already been read.
        fs::remove(path);

        step(5, "Thumbnails of the photos");
        std::vector<ItemIdentifier> ids;
        for (auto& p : photos) ids.push_back(p->itemIdentifier());
        // Only an error of the whole call ends the walk. A photo without an image counts as 0
        // bytes and prints "none".
        for (auto& t : orFail(host.thumbnails(ids), "thumbnails").thumbnails) {
            std::size_t bytes = t.image ? t.image->size() : 0;
            std::printf("   %s: %s\n", shown(t.identifier.rawValue).c_str(),
                        bytes ? (std::to_string(bytes) + " bytes of JPEG").c_str() : "none");
        }

        step(6, "Copy a file onto the phone: Documents/Notes from the computer.txt");
        fs::path local = work / "notes.txt";
        writeText(local, "Written on the computer, copied to the phone.\n");
        // "new" is only a placeholder identifier. The later steps use the one in the provider's
        // answer.
        auto created = orFail(host.create(std::make_shared<TemplateItem>(
                                              ItemIdentifier("new"), documents->itemIdentifier(),
                                              "Notes from the computer.txt"),
                                          local.string()),
                              "create")
                           .item;
        std::printf("   created %s\n", describe(*created).c_str());

        step(7, "Rename it to Notes.txt");
        // The template carries both parent and name, and the field argument says which of them is
        // meant to change. Here that is the name; in step 8 it is the parent.
        auto renamed = orFail(host.modify(std::make_shared<TemplateItem>(
                                              created->itemIdentifier(),
                                              documents->itemIdentifier(), "Notes.txt"),
                                          zk::fp::ItemField::filename, std::nullopt),
                              "modify")
                           .item;
        std::printf("   now %s\n", describe(*renamed).c_str());

        step(8, "Move it to the SD card");
        auto card = child(host, root, "SD card");
        // Uses the identifier from step 6 again, as step 10 does, so the walk relies on it staying
        // the same through the rename and the move.
        auto moved =
            orFail(host.modify(std::make_shared<TemplateItem>(created->itemIdentifier(),
                                                              card->itemIdentifier(), "Notes.txt"),
                               zk::fp::ItemField::parentItemIdentifier, std::nullopt),
                   "modify")
                .item;
        // Compares the parent the provider reports with the card, and prints the raw identifier if
        // the item ended up elsewhere.
        std::printf("   now in %s\n", moved->parentItemIdentifier() == card->itemIdentifier()
                                          ? shown(card->filename()).c_str()
                                          : shown(moved->parentItemIdentifier().rawValue).c_str());

        step(9, "Read the changes since the anchor taken before step 4");
        auto changes = orFail(host.changes(ItemIdentifier::workingSet(), *anchor), "changes");
        for (auto& i : changes.updated) std::printf("   updated: %s\n", describe(*i).c_str());
        for (auto& i : changes.deleted) std::printf("   deleted: %s\n", shown(i.rawValue).c_str());
        if (changes.updated.empty() && changes.deleted.empty()) std::printf("   (none)\n");

        step(10, "Delete it");
        orFail(host.remove(created->itemIdentifier()), "delete");
        std::printf("   deleted; the SD card holds:\n");
        for (auto& i : orFail(host.list(card->itemIdentifier()), "enumerate").items)
            std::printf("   %s\n", describe(*i).c_str());

        // Reached only when all ten steps succeeded. A failure with --keep still goes through the
        // cleanup below.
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
        // The message can contain text from the service, so it is escaped like the names.
        std::fprintf(stderr, "zolvin-finder demo: %s\n",
                     zk::escapeControlCharacters(e.what()).c_str());
        status = 1;
    }
    // The service works inside the directory, so it stops before the directory is removed. The
    // error_code overload keeps a failed removal from throwing, and the exit status stays that of
    // the walk.
    service.stop();
    std::error_code ec;
    fs::remove_all(work, ec);
    return status;
}

}  // namespace zolvin::finder
