/*
 * Implements the commands that make one host call each and print the answer as JSON, together with
 * the table that lists every command. runCommand wraps the arguments and the domain source in a
 * CommandContext and calls the handler from the table. A handler first takes its options and
 * positionals out of Arguments, then asks the context for the host, which is built on first use,
 * so usage errors come before any call. Listings and changes are streamed through
 * PrintingObserver; other answers are built in a JSONWriter and printed at the end. Handlers
 * return 0, or 1 when the answer holds an error.
 */
#include "HostCalls.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "BlockingHost.h"
#include "DomainSetup.h"
#include "FileProvider/FileProviderError.h"
#include "FileProviderExtension.h"
#include "Foundation/Base64.h"
#include "MountCommands.h"
#include "Output.h"
#include "RegistryCommands.h"
#include "Terminal.h"

namespace zolvin::finder {

namespace {

using zk::fp::ItemIdentifier;
using zk::host::Answer;
using zk::host::ChangeAnswer;
using zk::host::DeleteAnswer;
using zk::host::FetchAnswer;
using zk::host::ItemAnswer;
using zk::host::ItemPtr;
using zk::host::TemplateItem;
using zk::host::ThumbnailsAnswer;

// Absent bytes become null, while empty bytes become an empty string, so a reader of the output
// can tell the two apart.
void writeBase64OrNull(zk::JSONWriter& out, const std::optional<zk::Data>& bytes) {
    if (bytes) {
        out.value(zk::base64Encode(*bytes));
    } else {
        out.null();
    }
}

// Writes by length, ends the object with a newline and flushes, so that a program reading from a
// pipe gets the whole answer at once.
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

zk::Data decodeBase64Argument(const std::string& command, const std::string& text) {
    auto bytes = zk::base64Decode(text);
    if (!bytes) throw UsageError(command + ": not valid base64: " + text);
    return *bytes;
}

// Accepts a decimal number that fills the whole argument and fits 64 bits. The command name is
// used only for the message.
std::uint64_t parseUnsigned(const std::string& command, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // strtoull turns "-1" into 18446744073709551615 without reporting an error, hence the test of
    // the first character. Empty text is tested because it leaves end at the terminator, just as a
    // full match does.
    if (text.empty() || text[0] == '-' || *end || errno)
        throw UsageError(command + ": not a size: " + text);
    return v;
}

double parseDimension(const std::string& command, const std::string& text) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Written as !(v >= 0) so that NaN is refused too, since every comparison with it is false.
    // Fractions and exponents pass: "1e3" is 1000.
    if (text.empty() || *end || !(v >= 0)) throw UsageError(command + ": not a size: " + text);
    return v;
}

// Only an empty path is refused here. Whether the file exists is not checked at this point.
std::optional<std::string> contentsArgument(Arguments& a) {
    auto path = a.option("--contents");
    if (path && path->empty()) throw UsageError("--contents needs a file");
    return path;
}

// Enumeration observers that print every call as it arrives, as members of
// the "calls" array: a listing of 100,000 items is never held as text.
class PrintingObserver : public zk::fp::EnumerationObserver, public zk::fp::ChangeObserver {
  public:
    // Each batch the provider hands over becomes one member of the array, so memory use follows
    // the size of a batch and not that of the folder.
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
    // Ends the enumeration after one page. The next page is printed, not followed; its base64 text
    // is what --page takes. Null means the provider gave no further page.
    void finishEnumeratingUpToPage(std::optional<zk::fp::Page> nextPage) override {
        zk::JSONWriter call;
        call.beginObject().key("finishEnumeratingUpToPage");
        writeBase64OrNull(call, nextPage);
        call.endObject();
        emit(call);
        // Set after emit, because it releases wait(), which closes the array. The other way round,
        // the closing bracket could come before the last call.
        finished_.set(false);
    }
    // moreComing is only printed. To read on, the caller runs the changes command again with the
    // anchor given here.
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
        // The flag carried by finished_ means "failed": true here and false in the two other
        // finishing calls. It ends up as exit status 1.
        finished_.set(true);
    }

    // Waits for the finishing call, closes the output object; true when the
    // enumeration finished with an error.
    bool wait() {
        // Blocks before taking the mutex. Holding the lock while waiting would stop emit, and the
        // finishing call could never arrive.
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
    // Writes one call as an array member. The first call also writes the opening of the output
    // object, and later ones are preceded by a comma. The JSON is built before the lock is taken,
    // so only the writing is serialised.
    void emit(const zk::JSONWriter& call) {
        std::lock_guard lock(mutex_);
        std::fputs(first_ ? "{\"calls\":[" : ",", stdout);
        first_ = false;
        std::fwrite(call.str().data(), 1, call.str().size(), stdout);
    }
    std::mutex mutex_;  // guards first_ and the order of writes to stdout
    bool first_ = true;
    // Hands the outcome from the thread that delivers the finishing call to the one blocked in
    // wait().
    Answer<bool> finished_;
};

// The container's enumerator, or nothing after printing the provider's
// refusal.
std::shared_ptr<zk::fp::Enumerator> makeEnumerator(BlockingHost& host,
                                                   const ItemIdentifier& container) {
    try {
        // The provider refuses a container by throwing. The output is then an object with only
        // "error" and no "calls", and callers turn the null pointer into status 1.
        return host.enumerator(container);
    } catch (const zk::PlatformError& error) {
        zk::JSONWriter out;
        out.beginObject().key("error");
        writeError(out, error);
        out.endObject();
        print(out);
        return nullptr;
    }
}

// Streams the enumeration's calls as they come: the items from `page`, or
// the changes since `changesSince`. 1 when it ended in an error.
int enumerate(BlockingHost& host, const ItemIdentifier& container, zk::fp::Page page,
              std::optional<zk::Data> changesSince) {
    auto enumerator = makeEnumerator(host, container);
    if (!enumerator) return 1;
    // Shared ownership lets the provider hold on to the observer while it delivers calls.
    auto observer = std::make_shared<PrintingObserver>();
    // The presence of the optional selects the mode, not its content: an anchor of zero bytes
    // still asks for changes, and the page is then ignored.
    if (changesSince) {
        enumerator->enumerateChanges(observer, *changesSince);
    } else {
        enumerator->enumerateItems(observer, std::move(page));
    }
    return observer->wait() ? 1 : 0;
}

// Shared by create and modify. Unlike writeErrorOrItem it writes the item and the error side by
// side. The answer must hold a progress object, which is dereferenced here.
int printChange(const ChangeAnswer& answer) {
    zk::JSONWriter out;
    out.beginObject().key("item");
    writeItem(out, answer.item);
    out.key("remainingFields").value(static_cast<std::int64_t>(answer.remainingFields.rawValue));
    out.key("shouldFetchContent").value(answer.shouldFetchContent);
    out.key("error");
    writeError(out, answer.error);
    return finish(out, *answer.progress, answer.error.has_value());
}

// Turns a comma list into a set of fields. For "contents,parent" the first comma is at 8, so the
// first name is characters 0 to 7 and the next search starts at 9; no comma follows, so "parent"
// is the last name. Repeated names have no further effect, and "other" is passed on as the tagData
// field.
zk::fp::ItemFields parseChangedFields(const std::string& list) {
    zk::fp::ItemFields fields;
    std::size_t start = 0;
    // An empty list means no fields. A start equal to the length is still handled, so "filename,"
    // yields an empty last name, which is refused.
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

// No kind gives no type at all, which is different from "file": the template then leaves the type
// open.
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

// "error" when the call failed, else "item".
void writeErrorOrItem(zk::JSONWriter& out, const std::optional<zk::PlatformError>& error,
                      const ItemPtr& item) {
    if (error) {
        out.key("error");
        writeError(out, *error);
    } else {
        out.key("item");
        writeItem(out, item);
    }
}

// The handlers, one per command: each parses its arguments (a usage error
// is thrown before any call is made), makes its host call and prints the
// answer.

int runItem(CommandContext& c) {
    // Arguments are checked before c.host() is called, so a mistyped command never builds the
    // domain or reaches the service.
    auto id = parseIdentifier(c.args.positional(1, 1)[0]);
    ItemAnswer answer = c.host().item(id);
    zk::JSONWriter out;
    out.beginObject();
    writeErrorOrItem(out, answer.error, answer.item);
    out.endObject();
    print(out);
    return answer.error ? 1 : 0;
}

int runEnumerate(CommandContext& c) {
    // Options must be taken out before positional() is called, because positional() treats
    // whatever still starts with "--" as unknown.
    auto pageText = c.args.option("--page");
    auto container = parseIdentifier(c.args.positional(1, 1)[0]);
    zk::fp::Page page;
    if (pageText) page = decodeBase64Argument(c.name, *pageText);
    return enumerate(c.host(), container, std::move(page), std::nullopt);
}

int runChanges(CommandContext& c) {
    auto args = c.args.positional(2, 2);
    auto container = parseIdentifier(args[0]);
    auto since = decodeBase64Argument(c.name, args[1]);
    // The page is an unused placeholder here, since the anchor puts enumerate() into changes mode.
    return enumerate(c.host(), container, zk::fp::Page{}, since);
}

int runAnchor(CommandContext& c) {
    auto container = parseIdentifier(c.args.positional(1, 1)[0]);
    auto enumerator = makeEnumerator(c.host(), container);
    if (!enumerator) return 1;
    // An enumerator without an anchor is not an error: the output holds null and the status is 0.
    auto anchor = c.host().anchor(*enumerator);
    zk::JSONWriter out;
    out.beginObject().key("anchor");
    writeBase64OrNull(out, anchor);
    out.endObject();
    print(out);
    return 0;
}

int runFetch(CommandContext& c) {
    auto id = parseIdentifier(c.args.positional(1, 1)[0]);
    FetchAnswer answer = c.host().fetch(id);
    zk::JSONWriter out;
    out.beginObject();
    // On success the output holds the path of the downloaded file as well as the item. The file is
    // left in place for whoever reads the output.
    if (!answer.error) out.key("url").value(answer.location.value_or(""));
    writeErrorOrItem(out, answer.error, answer.item);
    return finish(out, *answer.progress, answer.error.has_value());
}

int runThumbnails(CommandContext& c) {
    zk::fp::Size size{256, 256};
    // Each dimension is parsed on its own, so the size need not be square. Without the option it
    // stays at 256 by 256.
    if (auto wh = c.args.optionPair("--size", "thumbnails: --size needs W and H"))
        size = {parseDimension(c.name, wh->first), parseDimension(c.name, wh->second)};
    std::vector<ItemIdentifier> identifiers;
    // At least one identifier is required, with no practical upper limit. They keep the order of
    // the command line.
    for (const auto& id : c.args.positional(1, SIZE_MAX))
        identifiers.push_back(parseIdentifier(id));
    ThumbnailsAnswer answer = c.host().thumbnails(identifiers, size);
    zk::JSONWriter out;
    out.beginObject().key("calls").beginArray();
    // An error of a single thumbnail is reported in its own entry. Only the error of the whole
    // call, written as "completion", decides the exit status.
    for (const auto& t : answer.thumbnails) {
        out.beginObject().key("identifier").value(t.identifier.rawValue).key("data");
        writeBase64OrNull(out, t.image);
        out.key("error");
        writeError(out, t.error);
        out.endObject();
    }
    out.endArray().key("completion");
    writeError(out, answer.error);
    return finish(out, *answer.progress, answer.error.has_value());
}

int runCreate(CommandContext& c) {
    auto parent = parseIdentifier(c.args.required("--parent"));
    auto name = c.args.required("--name");
    auto contents = contentsArgument(c.args);
    auto type = parseKind(c.args.option("--kind"));
    std::optional<std::uint64_t> size;
    // The declared size comes from the option alone; it is not measured from the --contents file.
    if (auto s = c.args.option("--size")) size = parseUnsigned(c.name, *s);
    zk::fp::CreateItemOptions options;
    if (c.args.flag("--may-already-exist")) options = zk::fp::CreateItemOption::mayAlreadyExist;
    // Called only for its check: after the options are taken out nothing may be left, so a stray
    // argument or a misspelled option stops the command here.
    c.args.positional(0, 0);
    // The identifier is a placeholder, as the item does not exist yet. The one to use afterwards
    // is in the printed answer.
    auto item = std::make_shared<TemplateItem>(ItemIdentifier("zolvin-finder.new-item"), parent,
                                               name, type, size);
    return printChange(c.host().create(item, contents, options));
}

int runModify(CommandContext& c) {
    auto parent = parseIdentifier(c.args.required("--parent"));
    auto name = c.args.required("--name");
    auto contents = contentsArgument(c.args);
    // Starts as the empty set, which is what the provider is given without --changed. Passing
    // --contents does not add the contents field; the two are handed on as given.
    zk::fp::ItemFields changed;
    if (auto list = c.args.option("--changed")) changed = parseChangedFields(*list);
    auto id = parseIdentifier(c.args.positional(1, 1)[0]);
    auto item = std::make_shared<TemplateItem>(id, parent, name, std::nullopt, std::nullopt);
    return printChange(c.host().modify(item, changed, contents));
}

int runDelete(CommandContext& c) {
    // Without --recursive the default options go to the provider, and its answer for a folder that
    // still has contents is printed like any other.
    zk::fp::DeleteItemOptions options;
    if (c.args.flag("--recursive")) options = zk::fp::DeleteItemOption::recursive;
    auto id = parseIdentifier(c.args.positional(1, 1)[0]);
    DeleteAnswer answer = c.host().remove(id, options);
    zk::JSONWriter out;
    out.beginObject().key("error");
    writeError(out, answer.error);
    return finish(out, *answer.progress, answer.error.has_value());
}

// Waits for a transfer's answer while Ctrl-C (or another ending signal)
// cancels its progress object and, on a terminal, a bar shows how far it has
// come.
BlockingHost::TransferWait watchedTransfers(bool showBar) {
    // showBar is captured by value because the function object is called after watchedTransfers
    // has returned.
    return [showBar](const std::shared_ptr<zk::Progress>& progress,
                     const std::function<void()>& wait, bool countsItems) {
        // Registered before the wait begins, so that a signal during the transfer finds the
        // progress object to cancel.
        Interrupts::watch(progress);
        {
            // A bar for bytes moved only; a count of items has none.
            ProgressBar bar(progress, showBar && !countsItems);
            // Blocks until the answer is there. The inner scope ends the bar before the signal
            // watch is released and before the handler prints its JSON.
            wait();
        }
        // Drops the finished transfer, so that a later signal does not act on its progress object.
        Interrupts::watch(nullptr);
    };
}

}  // namespace

// Builds the host on the first call and returns the same one afterwards, so the domain source is
// read here only once however often a handler asks. Errors in the domain's settings therefore show
// up at this point, after the arguments were checked.
BlockingHost& CommandContext::host() {
    if (!host_) {
        DomainSetup setup = domain();
        // Done before the extension is made, the same order as in the demo.
        installManager(setup);
        host_.emplace(zolvin::makeExtension(setup.domain), std::nullopt,
                      watchedTransfers(showProgress_));
    }
    return *host_;
}

// Finds the first occurrence and removes both the name and its value. From "A --page B" it returns
// B and leaves A. A second occurrence stays behind, and positional() then reports it as unknown.
std::optional<std::string> Arguments::option(const std::string& name) {
    for (std::size_t i = 0; i < args_.size(); ++i) {
        if (args_[i] != name) continue;
        if (i + 1 >= args_.size()) throw UsageError(command_ + ": " + name + " needs a value");
        // The next argument is taken whatever it looks like, even if it starts with "--", so names
        // and identifiers of that form can be given as values.
        std::string value = args_[i + 1];
        args_.erase(args_.begin() + static_cast<long>(i), args_.begin() + static_cast<long>(i) + 2);
        return value;
    }
    return std::nullopt;
}

// Like option(), but takes two values and removes three arguments. The caller supplies the whole
// message for missing values.
std::optional<std::pair<std::string, std::string>> Arguments::optionPair(
    const std::string& name, const std::string& missing) {
    for (std::size_t i = 0; i < args_.size(); ++i) {
        if (args_[i] != name) continue;
        // With the name at index 1, both values exist only if there are at least four arguments.
        if (i + 2 >= args_.size()) throw UsageError(missing);
        std::pair<std::string, std::string> values{args_[i + 1], args_[i + 2]};
        args_.erase(args_.begin() + static_cast<long>(i), args_.begin() + static_cast<long>(i) + 3);
        return values;
    }
    return std::nullopt;
}

std::string Arguments::required(const std::string& name) {
    auto value = option(name);
    if (!value) throw UsageError(command_ + ": " + name + " is required");
    return *value;
}

// Removes one occurrence, so a flag given twice leaves the second for positional() to refuse.
bool Arguments::flag(const std::string& name) {
    for (std::size_t i = 0; i < args_.size(); ++i)
        if (args_[i] == name) {
            args_.erase(args_.begin() + static_cast<long>(i));
            return true;
        }
    return false;
}

// Must be called after every option and flag has been taken, since it judges what is left. It
// returns a copy and removes nothing, so the result does not change if it is called again.
std::vector<std::string> Arguments::positional(std::size_t min, std::size_t max) {
    // Only two leading dashes mark an option. "-" and "-x" pass as ordinary arguments, while a
    // bare "--" is refused.
    for (const auto& a : args_)
        if (a.size() > 1 && a.rfind("--", 0) == 0)
            throw UsageError(command_ + ": unknown option " + a);
    if (args_.size() < min || args_.size() > max)
        throw UsageError(command_ + ": wrong number of arguments (see " + command_ + " --help)");
    return args_;
}

// The one table behind lookup and help. Each entry gives the name, the usage line, the help text
// and the handler, and some add what the command needs; entries without that last value take the
// default of HostCommand.
const std::vector<HostCommand>& hostCommands() {
    // Built once on first use and kept until the program ends, so the pointers that
    // findHostCommand returns into it stay valid.
    static const std::vector<HostCommand> commands{
        {"item", "item ID", "Looks up one item.", runItem},
        {"enumerate", "enumerate CONTAINER [--page BASE64]",
         "Lists a container: makes its enumerator, then enumerates its items.\n"
         "  --page BASE64   the page to start at (the provider always starts at the first item)",
         runEnumerate},
        {"anchor", "anchor CONTAINER",
         "Asks the container's enumerator for the current sync anchor.", runAnchor},
        {"changes", "changes CONTAINER ANCHOR_BASE64",
         "Enumerates the changes in a container since a sync anchor (as printed by anchor or "
         "changes).",
         runChanges},
        {"fetch", "fetch ID", "Fetches an item's contents into the domain's temporary directory.",
         runFetch},
        {"thumbnails", "thumbnails ID... [--size W H]",
         "Fetches thumbnails of the items, one after the other.\n"
         "  --size W H      the size asked for, in points (default 256 256)",
         runThumbnails},
        {"create",
         "create --parent ID --name NAME [--kind file|folder|symlink|package] [--size N] "
         "[--contents FILE] [--may-already-exist]",
         "Creates an item from a template.\n"
         "  --parent ID          the folder to create it in\n"
         "  --name NAME          its name\n"
         "  --kind KIND          its type; without it the template offers no type\n"
         "  --size N             its declared size in bytes; without it the template offers none\n"
         "  --contents FILE      the file whose bytes are uploaded\n"
         "  --may-already-exist  tell the provider the item may already be on the phone",
         runCreate},
        {"modify", "modify ID --parent ID --name NAME [--changed LIST] [--contents FILE]",
         "Modifies an item: the template holds its (new) parent and name.\n"
         "  --parent ID      the folder it is (to be) in\n"
         "  --name NAME      the name it has (or is to have)\n"
         "  --changed LIST   comma list of contents, filename, parent, other (default: none)\n"
         "  --contents FILE  the file holding the new contents",
         runModify},
        {"delete", "delete ID [--recursive]",
         "Deletes an item.\n"
         "  --recursive      delete a folder together with its contents",
         runDelete},
        {"mount", "mount MOUNTPOINT [--foreground] [--poll SECONDS] [--cache-size SIZE]",
         "Shows the phone as the folder MOUNTPOINT (it must exist and be empty). Returns once\n"
         "the mount answers; a daemon keeps serving it. Folders are listed through the\n"
         "provider the first time they are opened and kept in a replica under\n"
         "$XDG_STATE_HOME/zolvin-finder; contents are cached under $XDG_CACHE_HOME/zolvin-finder.\n"
         "When the phone cannot be reached and a replica exists, it mounts offline.\n"
         "  --foreground       stay attached, log to stderr; Ctrl-C or SIGTERM unmounts\n"
         "  --poll SECONDS     how often to look for changes on the phone (default 2)\n"
         "  --cache-size SIZE  the content cache's limit, e.g. 512M, 4G (default 4G)\n"
         "  --allow-other      let other users see the mount (needs user_allow_other)\n"
         "Files written through the mount are staged under the state folder and sent\n"
         "when closed; fsync waits until they are on the phone. A file changed on the\n"
         "phone meanwhile is kept beside ours as NAME (conflict HOST DATE TIME).EXT.",
         runMount, CommandNeeds::domain},
        {"unmount", "unmount MOUNTPOINT [--now]",
         "Waits until every change made through the mount is on the phone (progress on\n"
         "a terminal), then unmounts the phone mounted on MOUNTPOINT and ends its daemon.\n"
         "Fails as busy, still mounted, when what is left waits for files that programs\n"
         "hold open for writing.\n"
         "  --now   unmount at once; what is unsent is sent by the next mount",
         runUnmount, CommandNeeds::arguments},
        {"status", "status [MOUNTPOINT]",
         "Prints one JSON object about the mount: online, anchorAgeSeconds, transfers\n"
         "(identifier, done, total), pendingUploads, conflictsKept, cacheBytesUsed,\n"
         "cacheLimit, the daemon's pid and the replica's item count; uploads (name, kind,\n"
         "bytes, bytesSent), failedUploads (name, error) and conflicts (name, original).\n"
         "Without MOUNTPOINT: every registered domain, whether it is mounted (and where,\n"
         "with its mount's status) and, when it is not, whether its service answers.",
         runStatus, CommandNeeds::arguments},
        {"domain",
         "domain add --identifier ID --display-name NAME (--port N --token-file FILE | "
         "--domain FILE) | domain list | domain remove ID",
         "Keeps the registry of phones that the mounter shows, under\n"
         "$XDG_CONFIG_HOME/zolvin-finder/domains (one file per domain; the format is in\n"
         "docs/DOMAIN-REGISTRY.md).\n"
         "  add      registers a domain, or replaces its registration: the mounter follows a\n"
         "           new port or token without unmounting. With --token-file the token stays\n"
         "           in that file and is read at each use; with --domain FILE the port and\n"
         "           token come from the file's userInfo.\n"
         "  list     the registered domains as JSON (never the token), and the files that\n"
         "           do not check out\n"
         "  remove   unregisters a domain; the mounter unmounts it",
         runDomain, CommandNeeds::arguments},
        {"mounter", "mounter [--folder DIR] [--poll SECONDS] [--cache-size SIZE] [--no-bookmarks]",
         "Keeps every registered domain mounted under ~/Phones/DISPLAY NAME, bookmarked in the\n"
         "file managers' sidebar while it is mounted, and tells the desktop when a phone goes\n"
         "offline or comes back, or a conflict is kept. Runs in the foreground (the user\n"
         "service zolvin-finder-mounter runs it); SIGINT or SIGTERM unmounts everything.\n"
         "  --folder DIR       where the mount points are made (default ~/Phones)\n"
         "  --poll SECONDS     how often each mount looks for changes on the phone (default 2)\n"
         "  --cache-size SIZE  each domain's content cache limit (default 4G)\n"
         "  --no-bookmarks     leave the GTK and KDE bookmarks alone",
         runMounter, CommandNeeds::arguments},
    };
    return commands;
}

// Matches the whole name exactly, with no abbreviations. An unknown name gives a null pointer,
// which the caller must check before runCommand.
const HostCommand* findHostCommand(const std::string& name) {
    for (const auto& c : hostCommands())
        if (name == c.name) return &c;
    return nullptr;
}

// The three names with @ stand for the provider's special containers. Anything else is passed on
// unchanged and unchecked, so a wrong identifier shows up as the provider's error and not as a
// usage error.
ItemIdentifier parseIdentifier(const std::string& argument) {
    if (argument == "@root") return ItemIdentifier::rootContainer();
    if (argument == "@workingset") return ItemIdentifier::workingSet();
    if (argument == "@trash") return ItemIdentifier::trashContainer();
    return ItemIdentifier(argument);
}

int runCommand(const HostCommand& command, const std::vector<std::string>& args,
               std::function<DomainSetup()> domain, bool showProgress) {
    // The domain source is passed as a function and is not called here, so a command that never
    // asks for its domain runs without one. The context, and with it the host, lives until the
    // handler has returned. Exceptions such as UsageError pass through to the caller.
    CommandContext context(command.name, args, std::move(domain), showProgress);
    return command.run(context);
}

}  // namespace zolvin::finder
