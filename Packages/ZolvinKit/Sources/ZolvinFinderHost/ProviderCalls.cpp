/*
 * Wraps the blocking host so that callers pass plain text identifiers and get either a result or
 * an exception. Each method builds the provider's types, waits for the answer through host_, and
 * throws the answer's error if there is one. The constructor also gives host_ a probe, which asks
 * for the working set's anchor through a separate host while a call stays unanswered. The object
 * keeps no state besides host_, so what comes back, such as a new anchor or identifier, is the
 * caller's to store.
 */
#include "ProviderCalls.h"

#include "URLLoading/URLError.h"

namespace zk::host {

namespace {

// The item of an answer, or its error thrown.
std::shared_ptr<const zk::fp::Item> itemOrThrow(const ItemPtr& item,
                                                const std::optional<zk::PlatformError>& error) {
    if (error) throw *error;
    // An answer with neither item nor error becomes an error here, so callers can use the returned
    // pointer without a null check.
    if (!item) throw zk::URLError(zk::URLError::badServerResponse, "no item answered");
    return item;
}

// The working set's anchor, asked through a host of its own that never
// probes (the probe itself uses it).
std::optional<std::string> anchorOf(const std::shared_ptr<zk::fp::ReplicatedExtension>& extension,
                                    std::chrono::milliseconds deadline) {
    BlockingHost host(extension, deadline);
    std::shared_ptr<zk::fp::Enumerator> enumerator;
    try {
        enumerator = host.enumerator(zk::fp::ItemIdentifier::workingSet());
    } catch (const zk::PlatformError&) {
        return std::nullopt;
    }
    std::optional<zk::fp::SyncAnchor> anchor;
    try {
        anchor = host.anchor(*enumerator, deadline);
    } catch (const zk::URLError&) {  // no answer in time
    }
    // Reached after a timeout as well, since the URLError is swallowed above, so the enumerator is
    // ended either way and the caller just gets none.
    enumerator->invalidate();
    return anchor;
}

}  // namespace

ProviderCalls::ProviderCalls(std::shared_ptr<zk::fp::ReplicatedExtension> extension,
                             std::chrono::milliseconds deadline, std::chrono::milliseconds quiet,
                             std::chrono::milliseconds probe)
    : host_(std::move(extension), deadline) {
    // The parameter was moved into host_ just above, so the extension is taken from there. The
    // lambda holds the shared pointer and not `this`, so it does not depend on this object's
    // address. A provider that answers without an anchor counts as unreachable too.
    host_.askWhileWaiting(quiet, [extension = host_.extension(), probe] {
        return anchorOf(extension, probe).has_value();
    });
}

std::shared_ptr<const zk::fp::Item> ProviderCalls::item(const std::string& identifier) const {
    auto answer = host_.item(zk::fp::ItemIdentifier(identifier));
    return itemOrThrow(answer.item, answer.error);
}

// The error is thrown only after host_.list() returns, so onBatch may already have handled some
// batches: a caller must not take what it received as the whole folder unless this returns
// normally.
void ProviderCalls::list(const std::string& container,
                         const std::function<void(const zk::fp::ItemList&)>& onBatch) const {
    if (auto error = host_.list(zk::fp::ItemIdentifier(container), onBatch)) throw *error;
}

std::optional<std::string> ProviderCalls::currentAnchor(std::chrono::milliseconds deadline) const {
    return anchorOf(host_.extension(), deadline);
}

// The lists are moved out of the answer, not copied. While moreComing is true the set is only a
// part, and the next call has to start from the anchor returned here.
ProviderCalls::Changes ProviderCalls::changes(const std::string& anchor) const {
    auto answer = host_.changes(zk::fp::ItemIdentifier::workingSet(), anchor);
    if (answer.error) throw *answer.error;
    Changes changes;
    changes.updated = std::move(answer.updated);
    for (auto& id : answer.deleted) changes.deleted.push_back(std::move(id.rawValue));
    changes.anchor = std::move(answer.anchor);
    changes.moreComing = answer.moreComing;
    return changes;
}

std::shared_ptr<const zk::fp::Item> ProviderCalls::createFolder(const std::string& parent,
                                                                const std::string& name) const {
    // The identifier is blank because the folder has none yet; the one to keep is in the answered
    // item.
    auto folder = std::make_shared<const TemplateItem>(zk::fp::ItemIdentifier(std::string()),
                                                       zk::fp::ItemIdentifier(parent), name,
                                                       zk::UTType::folder());
    auto answer = host_.create(folder, std::nullopt);
    return itemOrThrow(answer.item, answer.error);
}

// Serves renames and moves alike: the template carries both parent and name, and `changed` says
// which of them count.
std::shared_ptr<const zk::fp::Item> ProviderCalls::move(const std::string& identifier,
                                                        const std::string& parent,
                                                        const std::string& name,
                                                        zk::fp::ItemVersion base,
                                                        zk::fp::ItemFields changed) const {
    // The type is not among the changed fields; the provider reads none.
    auto item = std::make_shared<const TemplateItem>(zk::fp::ItemIdentifier(identifier),
                                                     zk::fp::ItemIdentifier(parent), name,
                                                     zk::UTType::data());
    auto answer = host_.modify(item, changed, std::nullopt, std::move(base));
    return itemOrThrow(answer.item, answer.error);
}

void ProviderCalls::remove(const std::string& identifier, zk::fp::ItemVersion base) const {
    auto answer = host_.remove(zk::fp::ItemIdentifier(identifier), zk::fp::DeleteItemOptions{},
                               std::move(base));
    if (answer.error) throw *answer.error;
}

}  // namespace zk::host
