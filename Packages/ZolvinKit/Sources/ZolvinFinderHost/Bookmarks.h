#pragma once
// The file managers' sidebar: a mounted phone's folder as an entry in GTK's
// bookmarks file ($XDG_CONFIG_HOME/gtk-3.0/bookmarks, one "URI LABEL" per
// line; GTK 3 and 4, Nautilus, Thunar, the open dialogs) and in KDE's places
// file ($XDG_DATA_HOME/user-places.xbel, XBEL; Dolphin and the KDE dialogs).
//
// Both files belong to the person. Entries are added and removed as text:
// every byte that is not our entry stays as it was, and each file is
// replaced atomically. An entry is ours by its URI; a file that cannot be
// read as its format (an XBEL file without its closing tag) is left alone.

#include <string>
#include <string_view>

namespace zk::host {

// "file://" and the absolute path, percent-encoded as GTK and KDE write it.
std::string fileURI(std::string_view absolutePath);

struct BookmarkFiles {
    std::string gtk;  // the GTK bookmarks file
    std::string kde;  // the KDE places file
    // The files under $XDG_CONFIG_HOME and $XDG_DATA_HOME (or their defaults
    // under $HOME).
    static BookmarkFiles standard();
};

class Bookmarks {
  public:
    explicit Bookmarks(BookmarkFiles files) : files_(std::move(files)) {}

    // Adds the folder to both files unless an entry for it is there already.
    // Failures are logged, never thrown: the sidebar is a convenience.
    void add(const std::string& folder, const std::string& label) const;
    // Removes every entry for the folder from both files.
    void remove(const std::string& folder) const;

    // The pure edits behind add and remove, on a file's text.
    static std::string gtkAdded(std::string text, const std::string& folder,
                                const std::string& label);
    static std::string gtkRemoved(const std::string& text, const std::string& folder);
    // An empty text gets a whole XBEL document. Nothing changes (the text is
    // returned as it is) when the document has no closing tag.
    static std::string kdeAdded(std::string text, const std::string& folder,
                                const std::string& label);
    static std::string kdeRemoved(const std::string& text, const std::string& folder);

  private:
    BookmarkFiles files_;
};

}  // namespace zk::host
