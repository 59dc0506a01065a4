#include "HostCalls.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "DomainSetup.h"
#include "FileProvider/FileProviderError.h"
#include "Foundation/Base64.h"
#include "HostTypes.h"
#include "Output.h"
#include "Terminal.h"

namespace zolvin::finder {

namespace {

using zk::fp::ItemIdentifier;

void writeBase64OrNull(zk::JSONWriter& out, const std::optional<zk::Data>& bytes) {
    if (bytes) {
        out.value(zk::base64Encode(*bytes));
    } else {
        out.null();
    }
}

// Waits for a transfer's answer while Ctrl-C cancels its progress object and,
// on a terminal, a bar shows how far it has come.
template <typename T>
T waitForTransfer(Answer<T>& answer, const std::shared_ptr<zk::Progress>& progress, bool showBar) {
    Interrupts::watch(progress);
    T result;
    {
        ProgressBar bar(progress, showBar);
        result = answer.wait();
    }
    Interrupts::watch(nullptr);
    return result;
}

void print(const zk::JSONWriter& out) {
    std::fwrite(out.str().data(), 1, out.str().size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Ends an answer object with the call's progress, prints it, and returns the
// exit status.
int finish(zk::JSONWriter& out, const zk::Progress& progress, bool failed) {
    out.key("progress");
    writeProgress(out, progress);
    out.endObject();
    print(out);
    return failed ? 1 : 0;
}

// Takes "--name VALUE" pairs and flags from args; what is left are the
// positional arguments.
class Arguments {
  public:
    Arguments(const std::string& command, std::vector<std::string> args)
        : command_(command), args_(std::move(args)) {}

    std::optional<std::string> option(const std::string& name) {
        for (std::size_t i = 0; i < args_.size(); ++i) {
            if (args_[i] != name) continue;
            if (i + 1 >= args_.size()) throw UsageError(command_ + ": " + name + " needs a value");
            std::string value = args_[i + 1];
            args_.erase(args_.begin() + static_cast<long>(i),
                        args_.begin() + static_cast<long>(i) + 2);
            return value;
        }
        return std::nullopt;
    }
    std::string required(const std::string& name) {
        auto value = option(name);
        if (!value) throw UsageError(command_ + ": " + name + " is required");
        return *value;
    }
    bool flag(const std::string& name) {
        for (std::size_t i = 0; i < args_.size(); ++i)
            if (args_[i] == name) {
                args_.erase(args_.begin() + static_cast<long>(i));
                return true;
            }
        return false;
    }
    std::vector<std::string> positional(std::size_t min, std::size_t max) {
        for (const auto& a : args_)
            if (a.size() > 1 && a.rfind("--", 0) == 0)
                throw UsageError(command_ + ": unknown option " + a);
        if (args_.size() < min || args_.size() > max)
            throw UsageError(command_ + ": wrong number of arguments (see " + command_ +
                             " --help)");
        return args_;
    }

  private:
    std::string command_;
    std::vector<std::string> args_;
};

zk::Data decodeBase64Argument(const std::string& command, const std::string& text) {
    auto bytes = zk::base64Decode(text);
    if (!bytes) throw UsageError(command + ": not valid base64: " + text);
    return *bytes;
}

std::uint64_t parseUnsigned(const std::string& command, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end || errno)
        throw UsageError(command + ": not a size: " + text);
    return v;
}

double parseDimension(const std::string& command, const std::string& text) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !(v >= 0)) throw UsageError(command + ": not a size: " + text);
    return v;
}

std::optional<std::string> contentsArgument(Arguments& a) {
    auto path = a.option("--contents");
    if (path && path->empty()) throw UsageError("--contents needs a file");
    return path;
}

// Enumeration observers that print every call as it arrives, as members of
// the "calls" array: a listing of 100,000 items is never held as text.
class PrintingObserver : public zk::fp::EnumerationObserver, public zk::fp::ChangeObserver {
  public:
    void didEnumerateItems(zk::fp::ItemList items) override {
        printItems("didEnumerateItems", items);
    }
    void didUpdateItems(zk::fp::ItemList items) override { printItems("didUpdateItems", items); }
    void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
        zk::JSONWriter call;
        call.beginObject().key("didDeleteItemsWithIdentifiers").beginArray();
        for (const auto& id : identifiers) call.value(id.rawValue);
        call.endArray().endObject();
        emit(call);
    }
    void finishEnumeratingUpToPage(std::optional<zk::fp::Page> nextPage) override {
        zk::JSONWriter call;
        call.beginObject().key("finishEnumeratingUpToPage");
        writeBase64OrNull(call, nextPage);
        call.endObject();
        emit(call);
        finished_.set(false);
    }
    void finishEnumeratingChangesUpToSyncAnchor(zk::fp::SyncAnchor anchor,
                                                bool moreComing) override {
        zk::JSONWriter call;
        call.beginObject()
            .key("finishEnumeratingChangesUpToSyncAnchor")
            .value(zk::base64Encode(anchor))
            .key("moreComing")
            .value(moreComing)
            .endObject();
        emit(call);
        finished_.set(false);
    }
    void finishEnumeratingWithError(zk::PlatformError error) override {
        zk::JSONWriter call;
        call.beginObject().key("finishEnumeratingWithError");
        writeError(call, error);
        call.endObject();
        emit(call);
        finished_.set(true);
    }

    // Waits for the finishing call, closes the output object; true when the
    // enumeration finished with an error.
    bool wait() {
        bool failed = finished_.wait();
        std::lock_guard lock(mutex_);
        std::fputs(first_ ? "{\"calls\":[]}\n" : "]}\n", stdout);
        std::fflush(stdout);
        return failed;
    }

  private:
    void printItems(const char* name, const zk::fp::ItemList& items) {
        zk::JSONWriter call;
        call.beginObject().key(name).beginArray();
        for (const auto& item : items) writeItem(call, item);
        call.endArray().endObject();
        emit(call);
    }
    void emit(const zk::JSONWriter& call) {
        std::lock_guard lock(mutex_);
        std::fputs(first_ ? "{\"calls\":[" : ",", stdout);
        first_ = false;
        std::fwrite(call.str().data(), 1, call.str().size(), stdout);
    }
    std::mutex mutex_;  // guards first_ and the order of writes to stdout
    bool first_ = true;
    Answer<bool> finished_;
};

std::shared_ptr<zk::fp::Enumerator> makeEnumerator(zk::fp::ReplicatedExtension& provider,
                                                   const ItemIdentifier& container, int& status) {
    try {
        return provider.enumerator(container, zk::fp::Request{});
    } catch (const zk::PlatformError& error) {
        zk::JSONWriter out;
        out.beginObject().key("error");
        writeError(out, error);
        out.endObject();
        print(out);
        status = 1;
        return nullptr;
    }
}

int enumerate(const std::string& command, zk::fp::ReplicatedExtension& provider,
              const ItemIdentifier& container, std::optional<zk::Data> startingAt) {
    int status = 0;
    auto enumerator = makeEnumerator(provider, container, status);
    if (!enumerator) return status;
    auto observer = std::make_shared<PrintingObserver>();
    if (command == "enumerate") {
        enumerator->enumerateItems(observer, startingAt.value_or(zk::Data{}));
    } else {
        enumerator->enumerateChanges(observer, *startingAt);
    }
    bool failed = observer->wait();
    return failed ? 1 : 0;
}

using ChangeAnswer = std::tuple<std::shared_ptr<const zk::fp::Item>, zk::fp::ItemFields, bool,
                                std::optional<zk::PlatformError>>;

int printChange(const ChangeAnswer& answer, const zk::Progress& progress) {
    const auto& [item, remaining, shouldFetch, error] = answer;
    zk::JSONWriter out;
    out.beginObject().key("item");
    writeItem(out, item);
    out.key("remainingFields").value(static_cast<std::int64_t>(remaining.rawValue));
    out.key("shouldFetchContent").value(shouldFetch);
    out.key("error");
    writeError(out, error);
    return finish(out, progress, error.has_value());
}

zk::fp::ItemFields parseChangedFields(const std::string& list) {
    zk::fp::ItemFields fields;
    std::size_t start = 0;
    while (start <= list.size() && !list.empty()) {
        auto comma = list.find(',', start);
        std::string name =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (name == "contents")
            fields = fields | zk::fp::ItemField::contents;
        else if (name == "filename")
            fields = fields | zk::fp::ItemField::filename;
        else if (name == "parent")
            fields = fields | zk::fp::ItemField::parentItemIdentifier;
        else if (name == "other")
            fields = fields | zk::fp::ItemField::tagData;
        else
            throw UsageError(
                "modify: --changed takes contents, filename, parent and other, not \"" + name +
                "\"");
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return fields;
}

std::optional<zk::UTType> parseKind(const std::optional<std::string>& kind) {
    if (!kind) return std::nullopt;
    if (*kind == "file") return zk::UTType::data();
    if (*kind == "folder") return zk::UTType::folder();
    if (*kind == "symlink") return zk::UTType::symbolicLink();
    // A package is a directory the user sees as one document; the type
    // registry knows it as a kind of directory.
    if (*kind == "package") return zk::UTType("inode/mount-point");
    throw UsageError("create: --kind takes file, folder, symlink or package");
}

}  // namespace

const std::vector<HostCommand>& hostCommands() {
    static const std::vector<HostCommand> commands{
        {"item", "item ID", "Looks up one item."},
        {"enumerate", "enumerate CONTAINER [--page BASE64]",
         "Lists a container: makes its enumerator, then enumerates its items.\n"
         "  --page BASE64   the page to start at (the provider always starts at the first item)"},
        {"anchor", "anchor CONTAINER",
         "Asks the container's enumerator for the current sync anchor."},
        {"changes", "changes CONTAINER ANCHOR_BASE64",
         "Enumerates the changes in a container since a sync anchor (as printed by anchor or "
         "changes)."},
        {"fetch", "fetch ID", "Fetches an item's contents into the domain's temporary directory."},
        {"thumbnails", "thumbnails ID... [--size W H]",
         "Fetches thumbnails of the items, one after the other.\n"
         "  --size W H      the size asked for, in points (default 256 256)"},
        {"create",
         "create --parent ID --name NAME [--kind file|folder|symlink|package] [--size N] "
         "[--contents FILE] [--may-already-exist]",
         "Creates an item from a template.\n"
         "  --parent ID          the folder to create it in\n"
         "  --name NAME          its name\n"
         "  --kind KIND          its type; without it the template offers no type\n"
         "  --size N             its declared size in bytes; without it the template offers none\n"
         "  --contents FILE      the file whose bytes are uploaded\n"
         "  --may-already-exist  tell the provider the item may already be on the phone"},
        {"modify", "modify ID --parent ID --name NAME [--changed LIST] [--contents FILE]",
         "Modifies an item: the template holds its (new) parent and name.\n"
         "  --parent ID      the folder it is (to be) in\n"
         "  --name NAME      the name it has (or is to have)\n"
         "  --changed LIST   comma list of contents, filename, parent, other (default: none)\n"
         "  --contents FILE  the file holding the new contents"},
        {"delete", "delete ID [--recursive]",
         "Deletes an item.\n"
         "  --recursive      delete a folder together with its contents"},
    };
    return commands;
}

const HostCommand* findHostCommand(const std::string& name) {
    for (const auto& c : hostCommands())
        if (name == c.name) return &c;
    return nullptr;
}

ItemIdentifier parseIdentifier(const std::string& argument) {
    if (argument == "@root") return ItemIdentifier::rootContainer();
    if (argument == "@workingset") return ItemIdentifier::workingSet();
    if (argument == "@trash") return ItemIdentifier::trashContainer();
    return ItemIdentifier(argument);
}

int runHostCommand(const std::string& command, const std::vector<std::string>& rawArgs,
                   const ProviderFactory& makeProvider, bool showProgress) {
    Arguments a(command, rawArgs);
    // Built only once the arguments are known to be good, so that a usage
    // error prints nothing but its message.
    std::shared_ptr<PhoneFileProvider> provider;
    auto p = [&] {
        if (!provider) provider = makeProvider();
        return provider;
    };
    zk::fp::Request request;

    if (command == "item") {
        auto id = parseIdentifier(a.positional(1, 1)[0]);
        using ItemAnswer =
            std::pair<std::shared_ptr<const zk::fp::Item>, std::optional<zk::PlatformError>>;
        auto answer = std::make_shared<Answer<ItemAnswer>>();
        p()->item(id, request,
                  [answer](std::shared_ptr<const zk::fp::Item> item,
                           std::optional<zk::PlatformError> error) {
                      answer->set({std::move(item), std::move(error)});
                  });
        auto [item, error] = answer->wait();
        zk::JSONWriter out;
        out.beginObject();
        if (error) {
            out.key("error");
            writeError(out, *error);
        } else {
            out.key("item");
            writeItem(out, item);
        }
        out.endObject();
        print(out);
        return error ? 1 : 0;
    }

    if (command == "enumerate") {
        auto page = a.option("--page");
        auto container = parseIdentifier(a.positional(1, 1)[0]);
        std::optional<zk::Data> start;
        if (page) start = decodeBase64Argument(command, *page);
        return enumerate(command, *p(), container, start);
    }

    if (command == "changes") {
        auto args = a.positional(2, 2);
        return enumerate(command, *p(), parseIdentifier(args[0]),
                         decodeBase64Argument(command, args[1]));
    }

    if (command == "anchor") {
        auto container = parseIdentifier(a.positional(1, 1)[0]);
        int status = 0;
        auto enumerator = makeEnumerator(*p(), container, status);
        if (!enumerator) return status;
        auto answer = std::make_shared<Answer<std::optional<zk::Data>>>();
        enumerator->currentSyncAnchor(
            [answer](std::optional<zk::fp::SyncAnchor> anchor) { answer->set(std::move(anchor)); });
        auto anchor = answer->wait();
        zk::JSONWriter out;
        out.beginObject().key("anchor");
        writeBase64OrNull(out, anchor);
        out.endObject();
        print(out);
        return 0;
    }

    if (command == "fetch") {
        auto id = parseIdentifier(a.positional(1, 1)[0]);
        using FetchAnswer =
            std::tuple<std::optional<std::string>, std::shared_ptr<const zk::fp::Item>,
                       std::optional<zk::PlatformError>>;
        auto answer = std::make_shared<Answer<FetchAnswer>>();
        auto progress = p()->fetchContents(
            id, std::nullopt, request,
            [answer](std::optional<std::string> url, std::shared_ptr<const zk::fp::Item> item,
                     std::optional<zk::PlatformError> error) {
                answer->set({std::move(url), std::move(item), std::move(error)});
            });
        FetchAnswer result = waitForTransfer(*answer, progress, showProgress);
        const auto& [url, item, error] = result;
        zk::JSONWriter out;
        out.beginObject();
        if (error) {
            out.key("error");
            writeError(out, *error);
        } else {
            out.key("url").value(url.value_or(""));
            out.key("item");
            writeItem(out, item);
        }
        return finish(out, *progress, error.has_value());
    }

    if (command == "thumbnails") {
        zk::fp::Size size{256, 256};
        for (std::size_t i = 0; i < rawArgs.size(); ++i) {
            if (rawArgs[i] != "--size") continue;
            if (i + 2 >= rawArgs.size()) throw UsageError("thumbnails: --size needs W and H");
            size = {parseDimension(command, rawArgs[i + 1]),
                    parseDimension(command, rawArgs[i + 2])};
            std::vector<std::string> rest(rawArgs.begin(), rawArgs.begin() + static_cast<long>(i));
            rest.insert(rest.end(), rawArgs.begin() + static_cast<long>(i) + 3, rawArgs.end());
            a = Arguments(command, rest);
            break;
        }
        auto ids = a.positional(1, SIZE_MAX);
        std::vector<ItemIdentifier> identifiers;
        for (const auto& id : ids) identifiers.push_back(parseIdentifier(id));
        auto calls = std::make_shared<std::pair<std::mutex, zk::JSONWriter>>();
        calls->second.beginArray();
        auto completion = std::make_shared<Answer<std::optional<zk::PlatformError>>>();
        auto progress = p()->fetchThumbnails(
            identifiers, size,
            [calls](ItemIdentifier id, std::optional<zk::Data> image,
                    std::optional<zk::PlatformError> error) {
                std::lock_guard lock(calls->first);
                auto& out = calls->second;
                out.beginObject().key("identifier").value(id.rawValue).key("data");
                writeBase64OrNull(out, image);
                out.key("error");
                writeError(out, error);
                out.endObject();
            },
            [completion](std::optional<zk::PlatformError> error) {
                completion->set(std::move(error));
            });
        auto error = waitForTransfer(*completion, progress, false);
        zk::JSONWriter out;
        out.beginObject().key("calls");
        {
            std::lock_guard lock(calls->first);
            calls->second.endArray();
            out.raw(calls->second.str());
        }
        out.key("completion");
        writeError(out, error);
        return finish(out, *progress, error.has_value());
    }

    if (command == "create" || command == "modify") {
        auto parent = parseIdentifier(a.required("--parent"));
        auto name = a.required("--name");
        auto contents = contentsArgument(a);
        auto answer = std::make_shared<Answer<ChangeAnswer>>();
        auto handler = [answer](std::shared_ptr<const zk::fp::Item> item,
                                zk::fp::ItemFields remaining, bool shouldFetch,
                                std::optional<zk::PlatformError> error) {
            answer->set({std::move(item), remaining, shouldFetch, std::move(error)});
        };
        std::shared_ptr<zk::Progress> progress;
        if (command == "create") {
            auto type = parseKind(a.option("--kind"));
            std::optional<std::uint64_t> size;
            if (auto s = a.option("--size")) size = parseUnsigned(command, *s);
            zk::fp::CreateItemOptions options;
            if (a.flag("--may-already-exist")) options = zk::fp::CreateItemOption::mayAlreadyExist;
            a.positional(0, 0);
            auto item = std::make_shared<TemplateItem>(ItemIdentifier("zolvin-finder.new-item"),
                                                       parent, name, type, size);
            progress =
                p()->createItem(item, zk::fp::ItemFields{}, contents, options, request, handler);
        } else {
            zk::fp::ItemFields changed;
            if (auto list = a.option("--changed")) changed = parseChangedFields(*list);
            auto id = parseIdentifier(a.positional(1, 1)[0]);
            auto item =
                std::make_shared<TemplateItem>(id, parent, name, std::nullopt, std::nullopt);
            progress = p()->modifyItem(item, zk::fp::ItemVersion{}, changed, contents,
                                       zk::fp::ModifyItemOptions{}, request, handler);
        }
        ChangeAnswer result = waitForTransfer(*answer, progress, showProgress);
        return printChange(result, *progress);
    }

    if (command == "delete") {
        zk::fp::DeleteItemOptions options;
        if (a.flag("--recursive")) options = zk::fp::DeleteItemOption::recursive;
        auto id = parseIdentifier(a.positional(1, 1)[0]);
        auto answer = std::make_shared<Answer<std::optional<zk::PlatformError>>>();
        auto progress = p()->deleteItem(
            id, zk::fp::ItemVersion{}, options, request,
            [answer](std::optional<zk::PlatformError> error) { answer->set(std::move(error)); });
        auto error = answer->wait();
        zk::JSONWriter out;
        out.beginObject().key("error");
        writeError(out, error);
        return finish(out, *progress, error.has_value());
    }

    throw UsageError("unknown command " + command + " (see zolvin-finder --help)");
}

}  // namespace zolvin::finder
