#pragma once

#include <juce_core/juce_core.h>

#include "Arguments.h"
#include "SimulatedInstrument.h"
#include "VirtualMidiServices.h"
#include "platform/SessionLock.h"

#include <functional>
#include <memory>

/**
    The commands of tfu. Each takes the arguments after its name and returns the exit status:
    0 success, 1 a negative answer (a faulty document, a rejected package, no device), 2 bad usage.
    Results go to standard output; errors and warnings to standard error, so that a pipe such as
    `tfu graph | dot` gets only the result. Messages of bad usage are one line.
*/
namespace tfu
{
int check (const juce::StringArray& args);
int devices (const juce::StringArray& args);
int graph (const juce::StringArray& args);
int ports (const juce::StringArray& args);
int inquire (const juce::StringArray& args);
int pack (const juce::StringArray& args);
int verify (const juce::StringArray& args);
int list (const juce::StringArray& args);
int demoPackage (const juce::StringArray& args);
int keygen (const juce::StringArray& args);
int sign (const juce::StringArray& args);
int send (const juce::StringArray& args);
int simulate (const juce::StringArray& args);
int report (const juce::StringArray& args);
int soak (const juce::StringArray& args);

/** A simulated instrument on virtual ports, from MODEL[:MODE[:VERSION]]; error says what is wrong. */
struct Simulation
{
    std::unique_ptr<VirtualMidiServices> services;
    std::unique_ptr<SimulatedInstrument> instrument;
    juce::String error;
};

Simulation simulate (const juce::String& argument);

/** The exit status of a command that sends to an instrument while another program of ours holds
    its ports (the updater's status for the same). */
constexpr int portsHeldStatus = 4;

/** Takes the locks of the updater's session for a command that sends to the system's MIDI
    ports (empty names: every port, as the updater on "Auto"); null, after telling who holds
    them, when another program of ours does. */
std::unique_ptr<SessionLock> lockPorts (const juce::String& command, const juce::String& input,
                                        const juce::String& output, bool json);

/** Prints a one-line usage error for the command and returns 2. */
int usageError (const juce::String& command, const juce::String& message);

/** Prints the reason on standard error, each of its lines after "tfu COMMAND: ", and returns 1. */
int failure (const juce::String& command, const juce::String& reason);

/** With json, the reason goes to standard output as the document {"error": REASON}; otherwise as
    failure (command, reason). Returns 1. */
int failure (const juce::String& command, const juce::String& reason, bool json);

/** --json: one JSON document on standard output, with the same facts as the command's text. */
void outJson (const juce::var& document);

/** A JSON object of these properties, in this order. */
juce::var jsonObject (std::initializer_list<std::pair<const char*, juce::var>> properties);

/** A JSON array of texts. */
juce::var jsonArray (const juce::StringArray& texts);

/** Standard output and error as text for people: its controls are escaped (TerminalText), so that
    names and texts from outside cannot drive the terminal; a name that must stay on one line is
    escaped with TerminalText::escape where it is put into the line. */
void out (const juce::String& text);
void err (const juce::String& text);
} // namespace tfu
