#pragma once
// The provider module's one logger: subsystem the extension's identifier,
// category "provider". Created on first use, once, even when several threads
// reach it first at the same time.

#include "Logging/Logger.h"

namespace zolvin {

const zk::Logger& log();

}  // namespace zolvin
