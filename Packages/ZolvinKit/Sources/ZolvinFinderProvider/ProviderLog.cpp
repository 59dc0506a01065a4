/*
 * Keeps the module's logger in a function-local static, which C++ initialises once.
 */
#include "ProviderLog.h"

namespace zolvin {

const zk::Logger& log() {
    static const zk::Logger logger(std::string(zk::subsystemIdentifier()), "provider");
    return logger;
}

}  // namespace zolvin
