/*
 * Writes items, errors and progress as JSON values into a writer the caller owns, so a result can
 * be a whole document or one member of a larger one. A value an item lacks becomes null while its
 * key stays, so readers find the same keys on each item. The error writer reuses the item writer
 * for items carried in userInfo, and the pointer and optional overloads add only the null case.
 */
#include "Output.h"

#include "FileProvider/FileProviderError.h"

namespace zolvin::finder {

namespace {

void writeOptionalDate(zk::JSONWriter& out, std::optional<double> date) {
    if (date) {
        out.value(*date);
    } else {
        out.null();
    }
}

}  // namespace

void writeItem(zk::JSONWriter& out, const zk::fp::Item& item) {
    out.beginObject();
    out.key("itemIdentifier").value(item.itemIdentifier().rawValue);
    out.key("parentItemIdentifier").value(item.parentItemIdentifier().rawValue);
    out.key("filename").value(item.filename());
    out.key("contentType");
    if (auto type = item.contentType()) {
        out.value(type->identifier());
    } else {
        out.null();
    }
    out.key("documentSize");
    if (auto size = item.documentSize()) {
        out.value(*size);
    } else {
        out.null();
    }
    out.key("creationDate");
    writeOptionalDate(out, item.creationDate());
    out.key("contentModificationDate");
    writeOptionalDate(out, item.contentModificationDate());
    // One version object feeds both keys, so contentVersion and metadataVersion are either both
    // null or both filled.
    auto version = item.itemVersion();
    out.key("contentVersion");
    if (version) {
        out.value(version->contentVersion);
    } else {
        out.null();
    }
    out.key("metadataVersion");
    if (version) {
        out.value(version->metadataVersion);
    } else {
        out.null();
    }
    // Absent capabilities come out as the raw value of an empty-constructed set, not as null, so
    // this key holds a number for every item.
    out.key("capabilities")
        .value(static_cast<std::int64_t>(
            item.capabilities().value_or(zk::fp::ItemCapabilities{}).rawValue));
    out.endObject();
}

void writeItem(zk::JSONWriter& out, const std::shared_ptr<const zk::fp::Item>& item) {
    if (item) {
        writeItem(out, *item);
    } else {
        out.null();
    }
}

void writeError(zk::JSONWriter& out, const zk::PlatformError& error) {
    out.beginObject();
    out.key("domain").value(error.domain());
    out.key("code").value(error.code());
    out.key("userInfo").beginObject();
    for (const auto& [key, value] : error.userInfo()) {
        out.key(key);
        // The first test that matches decides the form. An object that is not an item has no JSON
        // form here and leaves only the fixed text "<object>"; a value that matches no test
        // becomes null.
        if (auto object = value.object()) {
            if (auto item = std::dynamic_pointer_cast<const zk::fp::Item>(object)) {
                writeItem(out, *item);
            } else {
                out.value("<object>");
            }
        } else if (auto text = value.text()) {
            out.value(*text);
        } else if (auto b = value.boolean()) {
            out.value(*b ? "true" : "false");
        } else if (auto i = value.integer()) {
            out.value(std::to_string(*i));
        } else if (auto d = std::get_if<double>(&value.storage)) {
            // A scratch writer formats the double, so the text matches how the same number looks
            // elsewhere in the output. std::to_string would give six fixed decimals, 0.5 as
            // "0.500000".
            zk::JSONWriter number;
            number.value(*d);
            out.value(number.str());
        } else {
            out.null();
        }
    }
    out.endObject();
    out.endObject();
}

void writeError(zk::JSONWriter& out, const std::optional<zk::PlatformError>& error) {
    if (error) {
        writeError(out, *error);
    } else {
        out.null();
    }
}

void writeProgress(zk::JSONWriter& out, const zk::Progress& progress) {
    out.beginObject();
    out.key("total").value(progress.totalUnitCount());
    out.key("completed").value(progress.completedUnitCount());
    out.key("cancelled").value(progress.isCancelled());
    out.endObject();
}

}  // namespace zolvin::finder
