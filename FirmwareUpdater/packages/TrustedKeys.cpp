/*
 * Collects public keys under checked names and finds them by key ID. Keys from a file, a system
 * folder or another set all pass through add, which holds the rules on names and duplicates. The
 * system folder must first pass ownership checks up to the root, and then each key file its own.
 * Refusals come back as text, and one refused key does not stop the others.
 */
#include "packages/TrustedKeys.h"

#include "support/FolderListing.h"

#include <sys/stat.h>

namespace
{
constexpr int maxNameLength = 64;

/** Why a folder or file that only root may change is not such; empty when it is. */
juce::String checkOwnedByRoot (const juce::File& item, bool folder)
{
    struct stat status
    {
    };

    if (::lstat (item.getFullPathName().toRawUTF8(), &status) != 0)
        return "cannot be looked at";

    // lstat describes a link itself, not its target, so a link fails this test whatever it points
    // to.
    if (folder ? !S_ISDIR (status.st_mode) : !S_ISREG (status.st_mode))
        return folder ? "is not a folder (links are not followed)" : "is not a regular file (links are not followed)";

    if (status.st_uid != 0)
        return "is not owned by root";

    // Mode 0755 passes; 0775 is refused, since its group may write.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "may be changed by others than root";

    return {};
}
} // namespace

juce::String TrustedKeys::checkName (const juce::String& name)
{
    if (name.isEmpty() || name.length() > maxNameLength ||
        !name.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-"))
        return "a key's name is 1 to " + juce::String (maxNameLength) +
               " letters, digits, '.', '_' or '-' (the key file's name without .pub)";

    return {};
}

juce::String TrustedKeys::nameOfFile (const juce::File& file, juce::String& problem)
{
    const auto fileName = file.getFileName();
    // The ending is matched by case: "maker.pub" gives "maker", but "maker.PUB" stays whole.
    const auto name = fileName.endsWith (".pub") ? fileName.dropLastCharacters (4) : fileName;
    problem = checkName (name);
    return problem.isEmpty() ? name : juce::String();
}

juce::String TrustedKeys::add (const juce::String& name, const MinisignPublicKey& key, const juce::String& origin)
{
    if (auto problem = checkName (name); problem.isNotEmpty())
        return problem;

    // Only the key ID must be unique; two keys with different IDs may share a name.
    if (const auto* known = find (key.getKeyId()))
        return "the key " + key.getKeyIdText() + " is trusted already, as " + known->name;

    keys.push_back ({name, key, origin});
    return {};
}

juce::String TrustedKeys::addFile (const juce::File& file, const juce::String& origin)
{
    juce::String problem;
    const auto name = nameOfFile (file, problem);

    if (problem.isNotEmpty())
        return problem;

    const auto key = MinisignPublicKey::load (file, problem);
    return key.has_value() ? add (name, *key, origin) : problem;
}

juce::StringArray TrustedKeys::addSystemFolder (const juce::File& folder)
{
    juce::StringArray refused;

    // A path that is not a folder ends here too, with nothing added or reported.
    if (!folder.isDirectory())
        return refused;

    // Whoever may change a folder above may put another in its place.
    for (auto item = folder;; item = item.getParentDirectory())
    {
        // For /etc/a/keys this checks keys, a, etc and then /. One failure refuses the whole
        // folder before any key in it is read.
        if (auto problem = checkOwnedByRoot (item, true); problem.isNotEmpty())
        {
            refused.add ("the keys folder " + folder.getFullPathName() + " is not trusted: " + item.getFullPathName() +
                         " " + problem);
            return refused;
        }

        if (item.isRoot())
            break;
    }

    // Listed with readdir: the framework's iterator makes strings of names unchecked.
    const auto listing = FolderListing::list (folder);

    // These names are only reported; their files are not opened.
    for (const auto& name : listing.notText)
        if (name.matchesWildcard ("*.pub", ! juce::File::areFileNamesCaseSensitive()))
            refused.add ("a key in " + folder.getFullPathName() + " is not trusted: its name is not UTF-8 text");

    for (const auto& entry : listing.entries)
    {
        if (entry.isFolder || ! entry.file.getFileName().matchesWildcard ("*.pub", ! juce::File::areFileNamesCaseSensitive()))
            continue;

        const auto& file = entry.file;
        auto problem = checkOwnedByRoot (file, false);

        // The file is read only once its ownership has passed.
        if (problem.isEmpty())
            problem = addFile (file, file.getFullPathName());

        if (problem.isNotEmpty())
            refused.add ("the key " + file.getFullPathName() + " is not trusted: " + problem);
    }

    return refused;
}

juce::StringArray TrustedKeys::addAll (const TrustedKeys& others)
{
    juce::StringArray refused;

    // A key whose ID is here already keeps its present name and origin.
    for (const auto& key : others.keys)
        if (auto problem = add (key.name, key.key, key.origin); problem.isNotEmpty())
            refused.add ("the key " + key.name + " (" + key.origin + ") is not added: " + problem);

    return refused;
}

// The pointer leads into the vector, so it must not be kept across a later add, which may move the
// keys.
const TrustedKeys::Key* TrustedKeys::find (const MinisignPublicKey::KeyId& keyId) const
{
    for (const auto& key : keys)
        if (key.key.getKeyId() == keyId)
            return &key;

    return nullptr;
}
