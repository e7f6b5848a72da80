/*
 * Collects the public keys that firmware signatures are checked against, and explains in words why
 * a key was left out. A key that fails is noted and skipped, so one bad key does not keep the
 * others from being added.
 */
#include "FirmwareTrust.h"

#include "ApplicationFolders.h"
#include "BuiltInKeys.h"

#include <cstring>

namespace FirmwareTrust
{
std::shared_ptr<TrustedKeys> standardKeys (juce::StringArray& notes)
{
    auto keys = std::make_shared<TrustedKeys>();

    for (const auto& builtIn : BuiltInKeys::list())
    {
        juce::String problem;
        const auto key = MinisignPublicKey::parse (builtIn.text, std::strlen (builtIn.text), problem);

        // parse and add report through the same problem text, so the single test below covers both
        // a key that cannot be read and one that the set refuses.
        if (key.has_value())
            problem = keys->add (builtIn.name, *key, "built in");

        if (problem.isNotEmpty())
            notes.add ("The built-in key " + juce::String (builtIn.name) + " is not trusted: " + problem);
    }

    notes.addArray (keys->addSystemFolder (ApplicationFolders::getSystemKeysFolder()));
    return keys;
}

juce::String checkKeyFile (const juce::File& file)
{
    // A set of its own, dropped on return, so checking a file leaves the keys of the run
    // unchanged.
    TrustedKeys keys;
    return keys.addFile (file, file.getFullPathName());
}

juce::String trustKeyFile (TrustedKeys& keys, const juce::File& file, juce::String& problem)
{
    problem = keys.addFile (file, file.getFullPathName());

    if (problem.isNotEmpty())
        return {};

    // Relies on addFile having put the new key last, so this must stay directly behind the
    // successful add.
    const auto& key = keys.getKeys().back();
    return "Trusting the key " + key.name + " (" + key.key.getKeyIdText() +
           ") for this run (--trust-key): packages it signed count as signed by Trelvo";
}
} // namespace FirmwareTrust
