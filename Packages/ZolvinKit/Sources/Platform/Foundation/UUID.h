#pragma once
// Random UUIDs in their text form.

#include <string>

namespace zk {

// A fresh version 4 UUID from the system's random source: 36 characters,
// upper-case hexadecimal digits in groups of 8-4-4-4-12 joined by hyphens.
std::string randomUUIDString();

}  // namespace zk
