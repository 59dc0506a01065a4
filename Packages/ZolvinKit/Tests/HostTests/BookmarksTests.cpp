// The sidebar entries: the person's GTK bookmarks and KDE places files, with
// our entry added and removed and every other byte kept.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Bookmarks.h"
#include "TestSupport.h"

namespace zk::host {
namespace {

using zk::testing::readFile;
using zk::testing::ScratchFolder;

// The name mixes a space, angle brackets and a letter outside ASCII, so one folder exercises
// several escapes. The ü is two bytes in UTF-8 and each is escaped by itself, giving %C3%BC.
const std::string kFolder = "/home/ann/Phones/Pixel 7 <ü>";
const std::string kURI = "file:///home/ann/Phones/Pixel%207%20%3C%C3%BC%3E";

TEST(Bookmarks, FileURIsArePercentEncodedAsTheFileManagersWriteThem) {
    EXPECT_EQ(fileURI(kFolder), kURI);
    // Slash, hyphen, underscore, dot and tilde stay as they are, while a literal percent sign must
    // become %25 or it would read as the start of an escape.
    EXPECT_EQ(fileURI("/a/b-c_d.e~f"), "file:///a/b-c_d.e~f");
    EXPECT_EQ(fileURI("/x/100%"), "file:///x/100%25");
}

TEST(Bookmarks, GtkEntriesOfThePersonStayByteForByte) {
    struct Case {
        const char* name;
        std::string before;
    };
    // The last case holds an entry whose URI, ending in Pixel%207, is a prefix of ours. Matching
    // has to cover the whole URI, or adding would take that entry for ours and removing would
    // delete it.
    const Case cases[] = {
        {"missing file", ""},
        {"with final newline", "file:///home/ann/Music\nfile:///home/ann/Work Work stuff\n"},
        {"without final newline", "file:///home/ann/Music\nsftp://host/srv Server"},
        {"blank lines and odd entries", "\n\nfile:///home/ann/Phones/Pixel%207 Old\n  junk line\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string added = Bookmarks::gtkAdded(c.before, kFolder, "Pixel 7");
        std::string ours = kURI + " Pixel 7\n";
        ASSERT_TRUE(added.ends_with(ours)) << added;
        // Everything before our line is the person's file (plus the newline
        // that ends its last line).
        std::string theirs = added.substr(0, added.size() - ours.size());
        // Together the two checks allow at most one byte beyond the original text. For the file
        // ending in "srv Server" that byte is the newline without which our entry would run on
        // into its label.
        EXPECT_EQ(theirs.substr(0, c.before.size()), c.before);
        EXPECT_LE(theirs.size(), c.before.size() + 1);
        // Adding twice adds nothing.
        EXPECT_EQ(Bookmarks::gtkAdded(added, kFolder, "Other"), added);
        // Removal is given the folder but no label, so the entry is found by its URI. The newline
        // added after an unterminated last line stays, which is why the result is compared with
        // theirs and not with c.before.
        std::string removed = Bookmarks::gtkRemoved(added, kFolder);
        EXPECT_EQ(removed, theirs);
        EXPECT_EQ(Bookmarks::gtkRemoved(removed, kFolder), removed);
    }
}

TEST(Bookmarks, KdePlacesKeepThePersonsEntriesAndAMissingFileIsMade) {
    const std::string theirs =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xbel>\n"
        "<xbel xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\" "
        "xmlns:kdepriv=\"http://www.kde.org/kdepriv\">\n"
        " <bookmark href=\"file:///home/ann\">\n  <title>Home</title>\n </bookmark>\n"
        " <separator/>\n</xbel>\n";
    // The angle brackets in the label must arrive escaped in the title, or they would be read as
    // markup.
    std::string added = Bookmarks::kdeAdded(theirs, kFolder, "Pixel <7>");
    EXPECT_NE(added.find(" <bookmark href=\"" + kURI + "\">\n  <title>Pixel &lt;7&gt;</title>"),
              std::string::npos)
        << added;
    EXPECT_TRUE(added.ends_with("</bookmark>\n</xbel>\n")) << added;
    EXPECT_EQ(Bookmarks::kdeAdded(added, kFolder, "Pixel <7>"), added);
    // Here the original ends in a newline and already declares the namespaces, so removal gives
    // back exactly the same text.
    EXPECT_EQ(Bookmarks::kdeRemoved(added, kFolder), theirs);

    // Empty text stands for a missing file and yields a complete document, declaration and
    // namespace included.
    std::string fresh = Bookmarks::kdeAdded("", kFolder, "Pixel 7");
    EXPECT_TRUE(fresh.starts_with("<?xml")) << fresh;
    EXPECT_NE(fresh.find("xmlns:bookmark="), std::string::npos);
    EXPECT_NE(fresh.find(kURI), std::string::npos);

    // The root gains the namespace our icon needs; nothing else changes.
    std::string bare = "<xbel>\n</xbel>\n";
    std::string withNamespace = Bookmarks::kdeAdded(bare, kFolder, "P");
    EXPECT_TRUE(withNamespace.starts_with(
        "<xbel xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\">"))
        << withNamespace;

    // A document we cannot read as XBEL is not touched.
    std::string broken = "<xbel>\n <bookmark href=\"file:///x\">";
    // The bookmark and the root are never closed, so there is no sound place to insert an entry
    // and the text comes back unchanged.
    EXPECT_EQ(Bookmarks::kdeAdded(broken, kFolder, "P"), broken);
}

TEST(Bookmarks, RealFilesAreUpdatedAtomicallyKeepingTheirMode) {
    ScratchFolder scratch;
    // Only the GTK file is written beforehand; the KDE one has to be started by add.
    BookmarkFiles files{scratch.file("config/gtk-3.0/bookmarks"),
                        scratch.file("data/user-places.xbel")};
    std::string gtkBefore = "file:///home/ann/Music\n";
    ::mkdir(scratch.file("config").c_str(), 0755);
    ::mkdir(scratch.file("config/gtk-3.0").c_str(), 0755);
    zk::testing::writeFile(files.gtk, gtkBefore);
    ::chmod(files.gtk.c_str(), 0664);

    Bookmarks bookmarks(files);
    bookmarks.add(kFolder, "Pixel 7");
    EXPECT_EQ(readFile(files.gtk), gtkBefore + kURI + " Pixel 7\n");
    struct stat st {};
    ASSERT_EQ(::stat(files.gtk.c_str(), &st), 0);
    // A replacement file made from scratch would get its mode from the umask, so finding 0664
    // again shows that the old bits were carried over.
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    EXPECT_NE(readFile(files.kde).find(kURI), std::string::npos);
    // The folder lists just the bookmarks file, so no temporary file is left beside it.
    EXPECT_EQ(zk::testing::namesIn(scratch.file("config/gtk-3.0")),
              std::vector<std::string>{"bookmarks"});

    bookmarks.remove(kFolder);
    EXPECT_EQ(readFile(files.gtk), gtkBefore);
    EXPECT_EQ(readFile(files.kde).find(kURI), std::string::npos);
}

}  // namespace
}  // namespace zk::host
