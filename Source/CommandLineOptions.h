#pragma once

#include "engine/SignaturePolicy.h"

#include <juce_core/juce_core.h>

#include <functional>

/** The updater's command line, the same for the window and the text front end (--text). */
struct CommandLineOptions
{
    bool help = false;
    bool version = false;
    bool text = false; ///< --text: the terminal even when there is a display

    bool simulate = false;
    juce::String simulation { "quarn7" }; ///< MODEL[:MODE[:VERSION]] of --simulate
    double simulationSpeed = 1.0;         ///< --simulate-speed: times faster than real time
    juce::String deviceName { "Quarn 7" };
    juce::File definitions;               ///< --definitions; the usual lookup when it is the default File
    juce::File package;                   ///< --package; offered beside the usual folders' packages
    juce::String firmware;                ///< --firmware; the latest package when empty
    juce::String input;                   ///< --input; "Auto" when empty
    juce::String output;                  ///< --output; "Auto" when empty
    juce::String until;                   ///< --until; run until the user quits when empty
    juce::String events;                  ///< --events: "jsonl", or empty for none
    juce::File trustKey;                  ///< --trust-key: a public key trusted for this run
    bool requireSignature = false;        ///< --require-signature: no package no trusted key signed
    double timeoutSeconds = 0.0;          ///< --timeout: the run's bound in real seconds; 0 for none

    /** Reads the arguments after the program's name. Returns a one-line error for bad usage,
        empty when the arguments are well formed. */
    juce::String parse (const juce::StringArray& arguments);

    /** A one-line error for an option that only the text front end takes, empty when the window
        can run with these options. */
    juce::String problemForTheWindow() const;

    /** The run's signature policy: the built-in keys and the system keys folder's, the demo key
        with --simulate, the key of --trust-key; packages no trusted key signed refused with
        --require-signature or the owner's setting (OwnerSettings), else asked for. What is left
        out goes to the log; announce gets the line that tells of --trust-key, once. */
    SignaturePolicy signaturePolicy (const std::function<void (const juce::String&)>& announce) const;

    /** The firmware folders of the usual lookup with --package added last, so that its package
        wins over one of the same version found elsewhere. */
    juce::StringArray withPackage (juce::StringArray firmwareFolders) const;

    static juce::String usage();
};
