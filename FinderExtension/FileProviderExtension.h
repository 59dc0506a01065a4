#pragma once
// The extension's principal class and the one way Linux hosts create it.

#include <memory>

#include "FileProvider/Domain.h"
#include "PhoneFileProvider.h"

namespace zolvin {

// The extension names its principal class here; all behaviour lives in
// PhoneFileProvider.
class FileProviderExtension : public PhoneFileProvider {
  public:
    explicit FileProviderExtension(zk::fp::Domain domain) : PhoneFileProvider(std::move(domain)) {}
    FileProviderExtension() = delete;
};

// Builds the extension for a domain, as the platform's extension entry does
// once per domain the host loads. Never fails.
std::shared_ptr<PhoneFileProvider> makeExtension(zk::fp::Domain domain);

}  // namespace zolvin
