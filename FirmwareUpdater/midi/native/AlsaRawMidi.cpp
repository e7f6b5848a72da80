#include "midi/native/AlsaRawMidi.h"

#include "midi/native/AlsaSequencer.h"
#include "support/WorkerThreadSleep.h"

#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

namespace AlsaRawMidi
{
namespace
{
// How the kernel's snd-seq-midi numbers a card's sequencer ports (SNDRV_RAWMIDI_DEVICES is 8).
constexpr int portsPerDevice = 256 / 8;
constexpr int devicesPerCard = 8;

/** Calls poll until it returns true, a millisecond of real time apart, for at most maxWaitMs or
    until the calling thread is asked to stop. The device's pace is real time whatever the clock
    in use, so these waits are on real time too. */
template <typename Condition> bool waitFor (Condition condition, int maxWaitMs)
{
    const auto until = juce::Time::getMillisecondCounterHiRes() + maxWaitMs;

    while (!condition())
    {
        if (currentThreadShouldStop() || juce::Time::getMillisecondCounterHiRes() >= until)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    return true;
}
} // namespace

juce::String Substream::name() const
{
    return "hw:" + juce::String (card) + "," + juce::String (device) + "," + juce::String (subdevice);
}

bool findOutputSubstream (int card, int sequencerPort, const juce::String& portName, Substream& found)
{
    if (card < 0 || sequencerPort < 0 || sequencerPort >= portsPerDevice * devicesPerCard)
        return false;

    snd_ctl_t* control = nullptr;

    if (snd_ctl_open (&control, ("hw:" + juce::String (card)).toRawUTF8(), SND_CTL_NONBLOCK) < 0)
        return false;

    snd_rawmidi_info_t* info = nullptr;
    snd_rawmidi_info_alloca (&info);
    snd_rawmidi_info_set_device (info, (unsigned int)(sequencerPort / portsPerDevice));
    snd_rawmidi_info_set_subdevice (info, (unsigned int)(sequencerPort % portsPerDevice));
    snd_rawmidi_info_set_stream (info, SND_RAWMIDI_STREAM_OUTPUT);
    const bool known = snd_ctl_rawmidi_info (control, info) >= 0 &&
                       AlsaSequencer::textOf (snd_rawmidi_info_get_subdevice_name (info)) == portName;
    snd_ctl_close (control);

    if (!known)
        return false;

    found = {card, sequencerPort / portsPerDevice, sequencerPort % portsPerDevice};
    return true;
}

std::unique_ptr<Output> Output::open (const Substream& substream, juce::String& why)
{
    AlsaSequencer::sendLibraryMessagesToTheLog();
    snd_rawmidi_t* handle = nullptr;

    // Non-blocking: a full buffer is waited for here, where a stop request can end the wait.
    if (const auto error = snd_rawmidi_open (nullptr, &handle, substream.name().toRawUTF8(), SND_RAWMIDI_NONBLOCK);
        error < 0)
    {
        why = error == -EBUSY ? juce::String ("another program has it open") : juce::String (snd_strerror (error));
        return {};
    }

    std::unique_ptr<Output> output (new Output (handle));

    snd_rawmidi_params_t* params = nullptr;
    snd_rawmidi_params_alloca (&params);

    if (snd_rawmidi_params_current (handle, params) < 0 || snd_rawmidi_params_get_buffer_size (params) == 0)
    {
        why = "its buffer cannot be read";
        return {};
    }

    output->bufferBytes = snd_rawmidi_params_get_buffer_size (params);
    return output;
}

Output::Output (snd_rawmidi_t* rawmidi) : handle (rawmidi) {}

Output::~Output()
{
    // Closing waits, in the kernel, until the buffer is empty: not for bytes that would not go.
    if (leftUnsent)
        snd_rawmidi_drop (handle);

    snd_rawmidi_close (handle);
}

std::size_t Output::bytesWaiting() const
{
    snd_rawmidi_status_t* status = nullptr;
    snd_rawmidi_status_alloca (&status);

    if (snd_rawmidi_status (handle, status) < 0)
        return std::numeric_limits<std::size_t>::max();

    const auto room = snd_rawmidi_status_get_avail (status);
    return room >= bufferBytes ? 0 : bufferBytes - room;
}

bool Output::write (const std::uint8_t* data, std::size_t size, int maxWaitMs)
{
    std::size_t written = 0;
    bool gone = false;

    const auto wroteAll = waitFor (
        [&]
        {
            const auto result = snd_rawmidi_write (handle, data + written, size - written);

            if (result > 0)
                written += (std::size_t)result;
            else if (result != -EAGAIN)
                gone = true;

            return gone || written == size;
        },
        maxWaitMs);

    if (!wroteAll || gone)
        leftUnsent = true;

    return wroteAll && !gone;
}

bool Output::waitUntilSent (int maxWaitMs)
{
    bool gone = false;
    const auto emptied = waitFor (
        [&]
        {
            const auto waiting = bytesWaiting();
            gone = waiting == std::numeric_limits<std::size_t>::max();
            return gone || waiting == 0;
        },
        maxWaitMs);

    if (!emptied || gone)
    {
        leftUnsent = true;
        return false;
    }

    // The buffer is empty, so the kernel's drain waits only for the driver's transfers.
    return snd_rawmidi_drain (handle) >= 0;
}

bool Output::isPresent() const
{
    snd_rawmidi_status_t* status = nullptr;
    snd_rawmidi_status_alloca (&status);
    return snd_rawmidi_status (handle, status) >= 0;
}
} // namespace AlsaRawMidi
