#pragma once
// The interfaces a provider implements for the host: the replicated
// extension (lookup, enumeration, contents, creation, modification,
// deletion) and thumbnails.
//
// Common contract of every call that takes a completion handler: the call
// returns at once with a progress object the host may watch or cancel, and
// the handler is called exactly once, later, from some other thread (unless
// the call says otherwise). Handlers must not throw. A provider keeps itself
// and the handler alive until it has answered. Calls may arrive on several
// threads at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileProvider/Enumerator.h"
#include "FileProvider/Item.h"
#include "Foundation/Error.h"
#include "Foundation/Progress.h"

namespace zk::fp {

// An item, or an error; never both.
using ItemCompletion =
    std::function<void(std::shared_ptr<const Item>, std::optional<PlatformError>)>;
// The location of a local file with the contents and its item, or an error.
using FetchContentsCompletion =
    std::function<void(std::optional<std::string> location, std::shared_ptr<const Item>,
                       std::optional<PlatformError>)>;
// The item as it now is, the fields the provider still has to apply, whether
// the host must fetch the contents again; or an error.
using ItemChangeCompletion =
    std::function<void(std::shared_ptr<const Item>, ItemFields stillPending,
                       bool shouldFetchContent, std::optional<PlatformError>)>;
using ErrorCompletion = std::function<void(std::optional<PlatformError>)>;
using PerThumbnailCompletion =
    std::function<void(ItemIdentifier, std::optional<Data> image, std::optional<PlatformError>)>;

class ReplicatedExtension {
  public:
    virtual ~ReplicatedExtension() = default;

    // The host is done with the domain. Running calls still answer.
    virtual void invalidate() = 0;

    // The item with this identifier.
    virtual std::shared_ptr<Progress> item(const ItemIdentifier& identifier, const Request& request,
                                           ItemCompletion completionHandler) = 0;

    // Answers synchronously on the calling thread: an enumerator for the
    // container, or throws the PlatformError that tells why there is none.
    virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container,
                                                   const Request& request) = 0;

    // Writes the item's contents to a file inside the domain's temporary
    // directory; the host owns that file once the handler has it.
    virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier,
                                                    std::optional<ItemVersion> requestedVersion,
                                                    const Request& request,
                                                    FetchContentsCompletion completionHandler) = 0;

    // Creates an item like the template, with the bytes of `contents` (a
    // file the host owns and the provider only reads) when given.
    virtual std::shared_ptr<Progress> createItem(std::shared_ptr<const Item> itemTemplate,
                                                 ItemFields fields,
                                                 std::optional<std::string> contents,
                                                 CreateItemOptions options, const Request& request,
                                                 ItemChangeCompletion completionHandler) = 0;

    // Applies the changed fields of `item` (which holds the new values).
    virtual std::shared_ptr<Progress> modifyItem(std::shared_ptr<const Item> item,
                                                 ItemVersion baseVersion, ItemFields changedFields,
                                                 std::optional<std::string> contents,
                                                 ModifyItemOptions options, const Request& request,
                                                 ItemChangeCompletion completionHandler) = 0;

    virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier,
                                                 ItemVersion baseVersion, DeleteItemOptions options,
                                                 const Request& request,
                                                 ErrorCompletion completionHandler) = 0;
};

class ThumbnailProviding {
  public:
    virtual ~ThumbnailProviding() = default;

    // Calls perThumbnailCompletionHandler at most once per identifier, then
    // completionHandler exactly once, after the last per-thumbnail call; the
    // two are never called at the same time. The progress object counts the
    // identifiers answered.
    virtual std::shared_ptr<Progress> fetchThumbnails(
        std::vector<ItemIdentifier> identifiers, Size requestedSize,
        PerThumbnailCompletion perThumbnailCompletionHandler,
        ErrorCompletion completionHandler) = 0;
};

}  // namespace zk::fp
