#pragma once

#include "engine/FirmwareUpdaterCallback.h"
#include "engine/SignaturePolicy.h"
#include "midi/MIDIPortsSelector.h"
#include "packages/FirmwarePackages.h"
#include "support/WakeSignal.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

/**
    The updater engine: a thread ("FirmwareUpdater") that runs one state machine of a definition
    document for one device model. It enters states, runs their instructions, polls the instrument
    through the one port selector and moves on by polling result, button request or timeout. Every
    report to the front end is handed to the message thread and waited for.

    Threads: construction, start(), buttonClicked, the port and firmware choices, setAdvancedMode
    and destruction run on the message thread; run() and everything it calls on the engine thread.
    _lock guards _pendingState, _pendingButton, _previousState, _currentState, the chosen package and
    the question about unsigned firmware.

    The implementation is split by concern: FirmwareUpdater.cpp (thread, instructions, reports),
    FirmwareUpdater_Definitions.cpp (the document loader), FirmwareUpdater_Packages.cpp (discovery
    and choice of packages; their format and verification are packages/FirmwarePackages).
*/
class FirmwareUpdater : public juce::Thread
{
public:
    // The model of a definition document, defined in FirmwareUpdaterStatesMachine.h. State and
    // Instruction are reached by their nested names, FirmwareUpdater::StatesMachine::State and
    // FirmwareUpdater::StatesMachine::State::Instruction; they are declared here so that the
    // engine's fields can point at them.
    class StatesMachine;
    class State;
    class Instruction;
    using InstructionList = std::vector<std::unique_ptr<Instruction>>;

    class FirmwareUpdaterException;

    /** The verified packages by version: what it takes to read each again, not an open file. */
    using FirmwareStreams = std::map<int, std::unique_ptr<FirmwarePackages::Package>>;

    /** What discovery admits besides a verified package: with a machine, only a package that
        holds every image its transfers ask for at the package's version (so that nothing is
        erased that cannot be finished). Each package left out, and why, goes to skipped. */
    struct PackageFilter
    {
        const StatesMachine* machine; ///< none: every verified package is admitted; {} makes it null
        juce::String deviceName;
        std::function<void (const juce::String& origin, const juce::String& reason)> skipped;

        /** Why the package cannot be offered; empty when it can. */
        juce::String check (const FirmwarePackages::Verification& verification) const;
        void skip (const juce::String& origin, const juce::String& reason) const;
    };

    /** The packages in firmwareFolders are checked against the signature policy as they are found. */
    FirmwareUpdater (juce::String documentText, juce::String deviceName, bool consoleMode,
                     FirmwareUpdaterCallback* callback, juce::StringArray& firmwareFolders, bool advancedMode,
                     SignaturePolicy signatures = {});
    FirmwareUpdater (juce::File documentFile, juce::String deviceName, bool consoleMode,
                     FirmwareUpdaterCallback* callback, juce::StringArray& firmwareFolders, bool advancedMode,
                     SignaturePolicy signatures = {});

    /** An engine that only loads definitions (parseXml): no callback, no packages, never started.
        Used by the toolbox and by tests of the loader. */
    FirmwareUpdater (juce::String deviceName, bool consoleMode);

    ~FirmwareUpdater() override;

    void start();
    void run() override;

    void buttonClicked (juce::String name);

    bool selectMidiInputIndex (int position);
    bool selectMidiOutputIndex (int position);
    bool selectMidiInputName (juce::String& name);
    bool selectMidiOutputName (juce::String& name);
    juce::StringArray getAvailableMidiInputs() const;
    juce::StringArray getAvailableMidiOutputs() const;

    void setAdvancedMode (bool advancedMode);

    /** Called on the engine thread each time the instructions of an entered state have all run,
        with the state's name (the text front end's --until, test harnesses). Set it before start(). */
    void setStateSettledListener (std::function<void (const juce::String& stateName)> listener);

    /** Called on the engine thread as each run() ends, once the thread has let go of everything
        it used (tests hold the thread here to stand for a slow machine). Set it before start(). */
    void setRunEndListener (std::function<void()> listener);

    // Definitions
    /** Loads a document from its text: the text is looked over first (DefinitionTextGuard), so
        that no text can stall or crash the XML parser, then parsed and loaded by parseXml. Throws
        FirmwareUpdaterException for a faulty document. */
    void parseXmlText (const juce::String& documentText);

    /** Loads an already made document. Its parse runs unguarded: a text from outside goes
        through parseXmlText. */
    void parseXml (juce::XmlDocument& document);

    /** What the loader let through but changed or skipped, one text each naming its element and
        state (for `tfu check`); empty for a sound document. */
    const juce::StringArray& getDefinitionNotes() const { return _definitionNotes; }
    std::vector<StatesMachine*> getStatesMachines() const;
    const StatesMachine* getStatesMachine() const;  ///< the machine for this engine's key, or null
    unsigned short getMidiDeviceId() const { return _midiDeviceId; }
    int getTimeout() const { return _timeout; }
    juce::String getTimeoutState() const { return _timeoutState; }
    juce::String getFileNamePattern() const { return _fileNamePattern; }
    bool getSha256Check() const { return _sha256Check; }
    juce::String getDeviceName() const { return _deviceName; }
    bool getConsoleMode() const { return _consoleMode; }

    static juce::StringArray getAvailableDeviceNames (juce::String documentText, bool consoleMode);
    static juce::StringArray getAvailableDeviceNames (juce::File documentFile, bool consoleMode);

    /** A document file's text, read as a regular file of at most TextFile::maximumDocumentBytes
        (never a pipe that would block, a device that never ends or a huge file). Throws
        FirmwareUpdaterException with the reason when it cannot be read so. */
    static juce::String readDocumentFile (const juce::File& documentFile);

    // Packages
    bool selectFirmware (juce::String version);
    juce::StringArray getAvailableFirmwares() const;
    juce::String getLatestAvailableFirmware() const;
    juce::String getSelectedFirmwareVersion() const;

    /** The signature of the package of that version (for the owner's eyes); none when there is
        no such package. */
    PackageSignature::Result getFirmwareSignature (const juce::String& version) const;

    /** The owner's answer to askToInstallUnsignedFirmware, from the message thread; ignored when
        no question is open. */
    void answerUnsignedFirmwareQuestion (bool install);

    // Discovery: each package's signature is checked under the rules (none trusted by default);
    // of two packages of one version a signed one wins, otherwise the later.
    void collectAvailableFirmwares (const juce::StringArray& searchPaths);
    static void findFirmwareStreams (juce::ZipFile& archive, FirmwareStreams& streams,
                                     const PackageSignature::Rules& rules = {}, const PackageFilter& filter = {});
    static void findFirmwareStreams (const juce::File& file, FirmwareStreams& streams,
                                     const PackageSignature::Rules& rules = {}, const PackageFilter& filter = {});
    static void findFirmwareStreams (const juce::Array<juce::File>& files, FirmwareStreams& streams,
                                     const PackageSignature::Rules& rules = {}, const PackageFilter& filter = {});
    static void findFirmwareStreams (const juce::StringArray& paths, FirmwareStreams& streams,
                                     const PackageSignature::Rules& rules = {}, const PackageFilter& filter = {});

    /** Every package discovery left out, as "ORIGIN: REASON" (also logged as it happens). */
    const juce::StringArray& getSkippedFirmwares() const { return _skippedFirmwares; }

    /** Why the running machine cannot install this verified package (the images it lacks);
        empty when it can, or when there is no machine for this engine. */
    juce::String checkPackageForMachine (const FirmwarePackages::Verification& verification) const;

    /** Engine thread: why the chosen package can no longer be installed whole (none chosen, an
        image the machine asks for missing, or bytes changed on disk since the package was
        verified); empty when every image reads back as verified. */
    juce::String checkChosenPackage();

    /** Called on the engine thread when an update is stopped before its first erase or transfer
        because the chosen package cannot be installed whole, with the message shown. Set it
        before start(). */
    void setUpdateRefusedListener (std::function<void (const juce::String& message)> listener);
    static int checkFirmwareFile (const juce::File& file);
    static int checkFirmwareFile (juce::InputStream& stream);

    /** Reads the image that a transfer of this message kind sends from the chosen package: the
        entry named messageKind with "$(version)" replaced by the chosen version, plus ".syx".
        Engine thread only. False, with nothing read and the reason in problem, when no package is
        chosen, there is no such image or its bytes no longer match the digest they were
        verified with. */
    bool readSelectedFirmwareImage (const juce::String& messageKind, juce::String& entryName, juce::MemoryBlock& image,
                                    juce::String& problem);

    /** The size in bytes that image of the chosen package had when the package was verified, -1
        when there is none (a front end's estimate). */
    juce::int64 getSelectedFirmwareImageSize (const juce::String& messageKind);

    // Reports, run on the message thread with the engine or the instruction as argument
    static void* stateChange (void* updater);
    static void* updateDownloadPrc (void* updater);
    static void* updateTextField (void* textFieldInstruction);
    static void* updateButton (void* buttonInstruction);
    static void* print (void* printInstruction);

    static MIDIPortsSelector _MIDISelector;
    static FirmwareUpdaterCallback* _callback;

    /** Builds the instruction list of a State or Check element, filling state's polling table. */
    InstructionList parseXmlInstruction (juce::XmlElement* parent, StatesMachine* machine, State* state);

private:
    void initialiseEngine (FirmwareUpdaterCallback* callback, juce::StringArray& firmwareFolders);
    PackageFilter filterForMachine();
    void processInstructions (const InstructionList& instructions);

    /** Stops the thread by request and waits until it has ended, however long that takes; after
        noticeMs the log and the callback are told that it is late. */
    void stopEngineThread (int noticeMs);

    juce::String _deviceName;
    unsigned short _midiDeviceId = 0;
    bool _consoleMode = false;
    bool _advancedMode = false;
    juce::String _fileNamePattern;
    bool _sha256Check = false;
    int _timeout = -1;
    juce::String _timeoutState;
    std::unique_ptr<juce::ZipFile> _applicationArchive;
    FirmwareStreams _firmwareStreams;
    juce::StringArray _skippedFirmwares;
    const FirmwarePackages::Package* _selectedFirmwareStream = nullptr;
    juce::String _selectedFirmwareVersion;
    SignaturePolicy _signaturePolicy;
    const FirmwarePackages::Package* _approvedUnsignedPackage = nullptr; ///< engine thread only

    enum class UnsignedQuestion
    {
        none,
        open,
        install,
        refuse
    };

    UnsignedQuestion _unsignedQuestion = UnsignedQuestion::none; ///< under _lock
    std::map<std::pair<juce::String, bool>, std::unique_ptr<StatesMachine>> _statesMachines;
    juce::StringArray _definitionNotes;
    double _stateStartMs = 0.0; ///< on the clock in use, Clock::current()
    StatesMachine* _currentStatesMachine = nullptr;
    State* _previousState = nullptr;
    State* _currentState = nullptr;
    juce::String _pendingState;
    juce::String _pendingButton; ///< the button whose click made _pendingState
    double _downloadProgress = 0.0;
    juce::String _unfinishedPlace; ///< engine thread: the instrument whose unfinished update is recorded

    juce::CriticalSection _lock;

    /** Woken by what may let the engine thread move on while it has nothing to do: a button
        request, a port selection, a change of the port lists and the stop request. */
    WakeSignal _wake { *this };

    // The engine thread's steps (FirmwareUpdater.cpp): entering and polling states, one transfer.
    class Runner;
    class Transfer;
    std::function<void (const juce::String&)> _stateSettledListener;
    std::function<void()> _runEndListener;
    std::function<void (const juce::String&)> _updateRefusedListener;

    JUCE_DECLARE_NON_COPYABLE (FirmwareUpdater)
};
