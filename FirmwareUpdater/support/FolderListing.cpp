#include "support/FolderListing.h"

#include "support/Utf8.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace FolderListing
{
Listing list (const juce::File& folder)
{
    Listing listing;
    DIR* directory = ::opendir (folder.getFullPathName().toRawUTF8());

    if (directory == nullptr)
        return listing;

    while (const auto* entry = ::readdir (directory))
    {
        const auto length = std::strlen (entry->d_name);

        if (std::strcmp (entry->d_name, ".") == 0 || std::strcmp (entry->d_name, "..") == 0)
            continue;

        if (!Utf8::isText (entry->d_name, length))
        {
            listing.notText.add (Utf8::toText (entry->d_name, length));
            continue;
        }

        // As a path names it: a link counts as what it leads to.
        struct stat info
        {
        };
        const bool known = ::fstatat (::dirfd (directory), entry->d_name, &info, 0) == 0;
        // Not getChildFile, which takes a name that begins with "~" for a home folder.
        listing.entries.push_back (
            {juce::File (folder.getFullPathName() + "/" + juce::String::fromUTF8 (entry->d_name, (int)length)),
             known && S_ISDIR (info.st_mode)});
    }

    ::closedir (directory);
    std::sort (listing.entries.begin(), listing.entries.end(),
               [] (const Entry& a, const Entry& b) { return a.file.getFileName() < b.file.getFileName(); });
    return listing;
}
} // namespace FolderListing
