/*
 * Sets up the provider for one domain, looks up single items and makes the enumerators for
 * containers. The constructor derives the phone client and a temporary directory lookup from the
 * domain; the client may be absent, and the provider is still built, with item lookups failing
 * when they run. A lookup is a spawned task that holds the provider until it has replied. Its
 * errors go to the host translated, except that an unreachable phone still yields a root folder.
 */
#include "PhoneFileProvider.h"

#include "ErrorTranslation.h"
#include "FileProvider/FileProviderError.h"
#include "FinderClientError.h"
#include "FinderConstants.h"
#include "PhoneEnumerator.h"
#include "ServiceID.h"
#include "Tasks/Outcome.h"
#include "URLLoading/URLCache.h"

namespace zolvin {

namespace {

zk::Task<PhoneEntry> fetchItem(std::optional<FinderClient> maybeClient,
                               zk::fp::ItemIdentifier identifier) {
    const FinderClient client = requireClient(maybeClient);
    co_return co_await client.item(serviceID(identifier));
}

// The lookup is built once but asks for the manager on each call, so a later call may get another
// answer. The closure shares ownership of the domain and does not need the provider to be alive.
std::function<std::optional<std::string>()> temporaryDirectoryLookup(
    std::shared_ptr<const zk::fp::Domain> domain) {
    return [domain = std::move(domain)]() -> std::optional<std::string> {
        auto manager = zk::fp::managerForDomain(*domain);
        if (!manager) return std::nullopt;
        try {
            return manager->temporaryDirectoryURL();
        } catch (...) {
            // The caller decides what no directory means; the reason is
            // dropped.
            return std::nullopt;
        }
    };
}

}  // namespace

// The other two initialisers read domain_, so the class must declare it before them: members are
// initialised in declaration order, not in the order written here.
PhoneFileProvider::PhoneFileProvider(zk::fp::Domain domain)
    : domain_(std::make_shared<const zk::fp::Domain>(std::move(domain))),
      client_(FinderClient::fromUserInfo(domain_->userInfo, FinderClient::sharedSession())),
      temporaryDirectory_(temporaryDirectoryLookup(domain_)) {
    // Every construction empties it, so a process serving two domains
    // empties it twice.
    zk::URLCache::shared().removeAllCachedResponses();
    log().notice("started for %{public}s, app %{public}s", domain_->identifier,
                 client_ ? "known" : "unknown");
}

std::optional<std::string> PhoneFileProvider::temporaryDirectory() const {
    return temporaryDirectory_();
}

std::shared_ptr<zk::Progress> PhoneFileProvider::item(const zk::fp::ItemIdentifier& identifier,
                                                      const zk::fp::Request& /*request*/,
                                                      zk::fp::ItemCompletion completionHandler) {
    zk::spawn(lookUp(shared_from_this(), identifier, domain_->displayName,
                     Reply<zk::fp::ItemCompletion>{std::move(completionHandler)}));
    // No units: nothing updates it, and cancelling it stops nothing.
    return zk::Progress::make(0);
}

zk::Task<void> PhoneFileProvider::lookUp(Self self, zk::fp::ItemIdentifier identifier,
                                         std::string displayName,
                                         Reply<zk::fp::ItemCompletion> reply) {
    // The identifier is copied, not moved, because the root test below still needs it.
    auto captured = zk::capture(fetchItem(self->client_, identifier));
    zk::Outcome<PhoneEntry> outcome = co_await std::move(captured);
    if (outcome) {
        reply.call(std::make_shared<const ProviderItem>(std::move(outcome).value()), std::nullopt);
        co_return;
    }
    const auto* error = outcome.errorAs<FinderClientError>();
    // Only the root of an unreachable phone gets past this; the same error for another item, or
    // another error for the root, goes to the host.
    if (!error || error->kind() != FinderClientError::Case::unreachable ||
        identifier != zk::fp::ItemIdentifier::rootContainer()) {
        reply.call(nullptr, forFileProvider(outcome.error()));
        co_return;
    }
    // The root stays browsable, named after the domain, while the phone
    // cannot be reached.
    PhoneEntry root{.id = std::string(FinderAPI::kRootID),
                    .parentID = std::string(FinderAPI::kRootID),
                    .name = std::move(displayName),
                    .isFolder = true,
                    .isStorage = false,
                    .size = 0,
                    .modified = std::nullopt};
    reply.call(std::make_shared<const ProviderItem>(std::move(root)), std::nullopt);
}

std::shared_ptr<zk::fp::Enumerator> PhoneFileProvider::enumerator(
    const zk::fp::ItemIdentifier& container, const zk::fp::Request& /*request*/) {
    // Thrown straight to the caller, as this call has no completion handler to take an error.
    if (container == zk::fp::ItemIdentifier::trashContainer())
        throw zk::fp::error(zk::fp::ErrorCode::noSuchItem);
    // The client may be empty; the enumerator is made all the same, and its listings then fail
    // when they run.
    return std::make_shared<PhoneEnumerator>(container, client_);
}

}  // namespace zolvin
