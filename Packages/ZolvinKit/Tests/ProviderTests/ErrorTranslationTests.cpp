/*
 * Checks how errors raised inside the provider become the platform errors that the host sees.
 * Errors go through forFileProvider, either as a client error or wrapped in an exception pointer,
 * and the tests compare domain, code and user information of the result. Client errors map to File
 * Provider or Cocoa codes, decoding errors to Cocoa codes, and errors that already are platform
 * errors keep their domain and code. That makes the translation repeatable: a second pass over a
 * result changes nothing that the tests compare. No server or provider is involved, so the cases
 * don't depend on each other.
 */
#include <gtest/gtest.h>

#include "ErrorTranslation.h"
#include "FileProvider/FileProviderError.h"
#include "JSON/DecodingError.h"
#include "ProviderItem.h"

using zolvin::FinderClientError;
using zolvin::forFileProvider;

namespace {

constexpr const char* kFP = "NSFileProviderErrorDomain";
constexpr const char* kCocoa = "NSCocoaErrorDomain";

// Gives nothing both when the key is missing and when its value isn't text, so a comparison with
// an expected string fails in either case instead of dereferencing an empty value.
std::optional<std::string> description(const zk::PlatformError& e) {
    auto it = e.userInfo().find(zk::kLocalizedDescriptionKey);
    if (it == e.userInfo().end() || !it->second.text()) return std::nullopt;
    return *it->second.text();
}

}  // namespace

// Only server errors carry a description; the other cases here must leave the user information
// empty. The status and the message are inserted unchanged, so an empty message gives "(500 )"
// with the space kept, and quotes, backslashes and line breaks aren't escaped.
TEST(ErrorTranslation, ClientErrorCases) {
    struct Case {
        const char* what;
        FinderClientError error;
        const char* domain;
        std::int64_t code;
        std::optional<std::string> description;  // none: empty user information
    } cases[] = {
        {"collision without entry", FinderClientError::collision(std::nullopt), kFP, -1001, {}},
        {"server 500", FinderClientError::server(500, "disk busy"), kCocoa, 512,
         "The phone couldn't do that (500 disk busy)."},
        {"server empty message", FinderClientError::server(500, ""), kCocoa, 512,
         "The phone couldn't do that (500 )."},
        {"server negative", FinderClientError::server(-7, "odd"), kCocoa, 512,
         "The phone couldn't do that (-7 odd)."},
        {"server big status, message kept as is", FinderClientError::server(1000000, " a\"b\\c\n"),
         kCocoa, 512, "The phone couldn't do that (1000000  a\"b\\c\n)."},
        {"unreachable", FinderClientError::unreachable(), kFP, -1004, {}},
        {"notFound", FinderClientError::notFound(), kFP, -1005, {}},
        {"notEmpty", FinderClientError::notEmpty(), kFP, -1007, {}},
        {"anchorExpired", FinderClientError::anchorExpired(), kFP, -1002, {}},
        {"noSpace", FinderClientError::noSpace(), kFP, -1003, {}},
        {"notAllowed", FinderClientError::notAllowed(), kCocoa, 513, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs both overloads on the same error: the direct call and the one that first has to
        // find out what the exception pointer holds. They must agree.
        for (const auto& translated :
             {forFileProvider(c.error), forFileProvider(std::make_exception_ptr(c.error))}) {
            EXPECT_EQ(translated.domain(), c.domain);
            EXPECT_EQ(translated.code(), c.code);
            if (c.description) {
                // The description must be the only key, so nothing else may be added to the user
                // information unnoticed.
                EXPECT_EQ(translated.userInfo().size(), 1u);
                EXPECT_EQ(description(translated), c.description);
            } else {
                EXPECT_TRUE(translated.userInfo().empty());
            }
        }
    }
}

// With the existing entry at hand, a collision keeps code -1001 and also carries the item already
// there. Without the entry the user information stays empty, as the first client error case shows.
TEST(ErrorTranslation, CollisionWithEntryCarriesItsItem) {
    zolvin::PhoneEntry existing{.id = "f7",
                                .parentID = "root",
                                .name = "a.txt",
                                .isFolder = false,
                                .isStorage = false,
                                .size = 512,
                                .modified = 300.9};
    auto translated = forFileProvider(FinderClientError::collision(existing));
    EXPECT_EQ(translated.domain(), kFP);
    EXPECT_EQ(translated.code(), -1001);
    EXPECT_EQ(translated.userInfo().size(), 1u);
    // Reads the item back out of the translated error, the way a receiver of the error would get
    // it.
    auto item = zk::fp::collidingItem(translated);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->itemIdentifier(), zk::fp::ItemIdentifier("f7"));
    // The service calls the root "root", but the item must show the platform's root container
    // identifier.
    EXPECT_EQ(item->parentItemIdentifier(), zk::fp::ItemIdentifier::rootContainer());
    EXPECT_EQ(item->filename(), "a.txt");
    // A time of 300.9 is cut to 300, not rounded to 301. With 512 bytes that gives "512-300", and
    // the metadata version still uses the service's own "root" as the parent.
    EXPECT_EQ(item->itemVersion(), (zk::fp::ItemVersion{"512-300", "512-300/root/a.txt"}));
}

// The two kinds of cancellation differ: a CancellationError becomes Cocoa 3072, while a URL error
// -999 is already a platform error and passes through. For decoding errors, a missing key and a
// null value share 4865, and a wrong type and corrupt data share 4864.
TEST(ErrorTranslation, OtherErrors) {
    struct Case {
        const char* what;
        std::exception_ptr error;
        const char* domain;
        std::int64_t code;
    } cases[] = {
        {"cancelled transfer", std::make_exception_ptr(zk::CancellationError()), kCocoa, 3072},
        {"cancelled plain request stays itself",
         std::make_exception_ptr(zk::PlatformError(zk::kURLErrorDomain, -999)), "NSURLErrorDomain",
         -999},
        {"own File Provider error passes", std::make_exception_ptr(zk::fp::error(-2001)), kFP,
         -2001},
        {"missing key", std::make_exception_ptr(zk::DecodingError(
                            zk::DecodingError::Kind::keyNotFound, "items[3].size", "no key")),
         kCocoa, 4865},
        {"null value", std::make_exception_ptr(zk::DecodingError(
                           zk::DecodingError::Kind::valueNotFound, "name", "null")),
         kCocoa, 4865},
        {"wrong type", std::make_exception_ptr(zk::DecodingError(
                           zk::DecodingError::Kind::typeMismatch, "size", "text")),
         kCocoa, 4864},
        {"corrupt", std::make_exception_ptr(zk::DecodingError(
                        zk::DecodingError::Kind::dataCorrupted, "", "not JSON")),
         kCocoa, 4864},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto translated = forFileProvider(c.error);
        EXPECT_EQ(translated.domain(), c.domain);
        EXPECT_EQ(translated.code(), c.code);
    }
}

TEST(ErrorTranslation, DecodingErrorDescriptionNamesTheKey) {
    auto translated = forFileProvider(std::make_exception_ptr(
        zk::DecodingError(zk::DecodingError::Kind::keyNotFound, "items[3].size", "no key")));
    auto text = description(translated);
    ASSERT_TRUE(text.has_value());
    // Only the coding path has to appear in the text; the wording around it may change.
    EXPECT_NE(text->find("items[3].size"), std::string::npos) << *text;
}

TEST(ErrorTranslation, OwnErrorKeepsUserInformation) {
    // -1005 is also the code made for notFound, so the extra key is what shows that the error was
    // passed on and not built anew.
    zk::PlatformError own(kFP, -1005, {{"extra", zk::Value("kept")}});
    auto translated = forFileProvider(std::make_exception_ptr(own));
    EXPECT_EQ(translated.code(), -1005);
    ASSERT_EQ(translated.userInfo().count("extra"), 1u);
    EXPECT_EQ(*translated.userInfo().at("extra").text(), "kept");
}

// An error may pass through the translation more than once, so a result must be recognised as
// finished. Otherwise a translated server error could be wrapped again and lose its description or
// its code.
TEST(ErrorTranslation, TranslatingTwiceGivesTheSameError) {
    std::exception_ptr errors[] = {
        std::make_exception_ptr(FinderClientError::server(503, "x")),
        std::make_exception_ptr(FinderClientError::notAllowed()),
        std::make_exception_ptr(FinderClientError::anchorExpired()),
        std::make_exception_ptr(zk::CancellationError()),
        std::make_exception_ptr(
            zk::DecodingError(zk::DecodingError::Kind::typeMismatch, "size", "text")),
        std::make_exception_ptr(FinderClientError::collision(
            zolvin::PhoneEntry{"a", "root", "a", false, false, 0, std::nullopt})),
    };
    for (std::size_t i = 0; i < std::size(errors); ++i) {
        SCOPED_TRACE(i);
        auto once = forFileProvider(errors[i]);
        auto twice = forFileProvider(std::make_exception_ptr(once));
        EXPECT_EQ(twice.domain(), once.domain());
        EXPECT_EQ(twice.code(), once.code());
        EXPECT_EQ(twice.localizedDescription(), once.localizedDescription());
        EXPECT_EQ(twice.userInfo().size(), once.userInfo().size());
        // Compares the pointers, not the contents: the second pass must hand on the very same item
        // and not a copy.
        EXPECT_EQ(zk::fp::collidingItem(twice), zk::fp::collidingItem(once));
    }
}

// A type the translation doesn't know still yields a usable error with the original text. The
// domain is left open, except that it must not be empty or pose as a File Provider error.
TEST(ErrorTranslation, ForeignErrorsBecomeErrorObjects) {
    auto translated = forFileProvider(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_FALSE(translated.domain().empty());
    EXPECT_NE(translated.domain(), kFP);
    EXPECT_EQ(translated.localizedDescription(), "boom");
}
