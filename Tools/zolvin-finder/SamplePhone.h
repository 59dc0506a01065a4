#pragma once
// The demo's sample phone: two storages, a camera folder with real photos
// (JPEG, made with libvips loaded at run time), documents, a nested tree and
// a file with a non-ASCII name. Failures throw DemoFailure.

#include <filesystem>
#include <string>

namespace zolvin::finder {

void makeSamplePhone(const std::filesystem::path& root);
void writeText(const std::filesystem::path& path, const std::string& text);

}  // namespace zolvin::finder
