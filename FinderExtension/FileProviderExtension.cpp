/*
 * Creates the extension and returns it as its base type.
 */
#include "FileProviderExtension.h"

namespace zolvin {

std::shared_ptr<PhoneFileProvider> makeExtension(zk::fp::Domain domain) {
    return std::make_shared<FileProviderExtension>(std::move(domain));
}

}  // namespace zolvin
