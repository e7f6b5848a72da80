/*
 * Builds a USB MIDI gadget out of configfs folders and attributes, binds it to a device
 * controller, and moves bytes through the gadget's own raw MIDI device. make creates the folders
 * and starts the reading thread; plugIn then binds the controller and waits until both ends of the
 * raw device are open, and unplug undoes this in reverse. Writing belongs to the caller's thread
 * under deviceMutex, while the read end is opened and closed by the thread in run, on request
 * through readWanted under readingMutex. What run reads goes through deliver to the receiver.
 */
#include "UsbMidiGadget.h"

#include "support/ThreadStop.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
const juce::String gadgetsFolder ("/sys/kernel/config/usb_gadget");
// The limit of each single wait: plugIn may spend it twice, once for the read end and once for the
// write end, and unplug once.
constexpr int readyWaitMs = 10000;

// The type of a framing-mode frame that carries bytes (the kernel's SNDRV_RAWMIDI_FRAME_TYPE_DEFAULT,
// which older headers lack).
constexpr std::uint8_t bytesFrame = 0;

// Deadlines, the enumeration time and unstamped arrivals share this clock, so they can be compared
// with the kernel's monotonic stamps.
double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

/** The number at the end of a controller's name: "dummy_udc.1" is 1. */
juce::String indexOf (const juce::String& controller)
{
    return controller.fromLastOccurrenceOf (".", false, false);
}

/** Asks the kernel to stamp what the raw MIDI device receives with the moment it came, on the
    monotonic clock (framing mode): the reading thread may wake up later than the bytes came, and
    the arrival times are what the simulator reports. False where the kernel cannot. */
bool stampArrivals (int fd)
{
    // The version has to be announced before the parameters are set: the kernel ignores the mode
    // field of a program that has not said it knows it, and would then hand over plain bytes.
    const int version = SNDRV_RAWMIDI_VERSION;

    if (::ioctl (fd, SNDRV_RAWMIDI_IOCTL_USER_PVERSION, &version) < 0)
        return false;

    snd_rawmidi_params params {};
    params.stream = SNDRV_RAWMIDI_STREAM_INPUT;
    // A frame is 32 bytes and carries up to 16, so this holds 2048 frames, at best 32768 bytes of
    // MIDI.
    params.buffer_size = 64 * 1024; // frames take twice the room of the bytes they carry
    params.avail_min = 1;
    params.mode = SNDRV_RAWMIDI_MODE_FRAMING_TSTAMP | SNDRV_RAWMIDI_MODE_CLOCK_MONOTONIC;
    return ::ioctl (fd, SNDRV_RAWMIDI_IOCTL_PARAMS, &params) == 0;
}

bool makeFolder (const juce::String& path)
{
    // A folder that turned up since the caller looked counts as made.
    return ::mkdir (path.toRawUTF8(), 0755) == 0 || errno == EEXIST;
}
} // namespace

std::unique_ptr<UsbMidiGadget> UsbMidiGadget::make (const juce::String& controller, Receiver receiver,
                                                    juce::String& error)
{
    // The error text doubles as the state of the set-up: each step below runs while it is empty,
    // so the caller has to pass it in empty.
    if (!juce::File (gadgetsFolder).isDirectory())
        error = gadgetsFolder + " does not exist (configfs is not mounted, or libcomposite is not loaded)";
    else if (!juce::File ("/sys/class/udc/" + controller).exists())
        error = "there is no USB device controller " + controller + " in /sys/class/udc";

    if (error.isNotEmpty())
        return {};

    // Each controller gets a folder of its own: "dummy_udc.0" leads to
    // ".../usb_gadget/tfu_dummy_udc_0".
    const auto root = gadgetsFolder + "/tfu_" + controller.replaceCharacter ('.', '_');
    std::unique_ptr<UsbMidiGadget> gadget (new UsbMidiGadget (controller, root, std::move (receiver)));

    // A gadget left by a run that was killed is taken over as it is.
    const auto function = root + "/functions/midi.usb0";

    // Parents come before their children, as mkdir makes one level at a time.
    for (const auto& folder : {root, root + "/strings", root + "/strings/0x409", root + "/functions", function,
                               root + "/configs", root + "/configs/c.1"})
        if (!juce::File (folder).isDirectory() && !makeFolder (folder))
            error = "cannot make " + folder + ": " + juce::String (std::strerror (errno));

    // The function's id becomes the id of the gadget side's sound card, which is how
    // findCardDevice recognises it among the machine's other cards.
    if (error.isEmpty() && !(gadget->writeAttribute (root + "/idVendor", "0x1209") &&
                             gadget->writeAttribute (root + "/idProduct", "0x0001") &&
                             gadget->writeAttribute (root + "/strings/0x409/manufacturer", "Trelvo") &&
                             gadget->writeAttribute (root + "/strings/0x409/serialnumber", controller) &&
                             gadget->writeAttribute (function + "/id", gadget->cardId)))
        error = "cannot set up the gadget in " + root;

    const auto link = root + "/configs/c.1/midi.usb0";

    if (error.isEmpty() && !juce::File (link).exists() && ::symlink (function.toRawUTF8(), link.toRawUTF8()) != 0)
        error = "cannot put the MIDI function in the gadget's configuration: " + juce::String (std::strerror (errno));

    // Returning here destroys the gadget object, and its destructor removes the folders made so
    // far.
    if (error.isNotEmpty())
        return {};

    gadget->startThread();
    return gadget;
}

// cardId is worked out from the member controller, which is declared, and so initialised, before
// it; "dummy_udc.0" gives "tfugadget0".
UsbMidiGadget::UsbMidiGadget (juce::String controllerToUse, juce::String rootToUse, Receiver receiverToUse)
    : juce::Thread ("UsbMidiGadget"), controller (std::move (controllerToUse)), root (std::move (rootToUse)),
      cardId ("tfugadget" + indexOf (controller)), receiver (std::move (receiverToUse))
{
}

UsbMidiGadget::~UsbMidiGadget()
{
    // The gadget is unbound before its folders are taken apart. After a failed set-up no read end
    // is open, so this does not wait.
    unplug();

    // Its waits are short: it ends within one of them.
    stopThreadPatiently (*this);

    ::unlink ((root + "/configs/c.1/midi.usb0").toRawUTF8());

    // Children go before the root, since configfs refuses to remove a folder that still holds made
    // ones, and the link went first for the same reason. The strings, functions and configs
    // folders are the kernel's own and vanish with the root.
    for (const auto& folder : {root + "/configs/c.1", root + "/functions/midi.usb0", root + "/strings/0x409", root})
        ::rmdir (folder.toRawUTF8());
}

// An attribute takes each write as a whole value, so a partial write counts as failure and is not
// continued.
bool UsbMidiGadget::writeAttribute (const juce::String& path, const juce::String& value) const
{
    const int fd = ::open (path.toRawUTF8(), O_WRONLY | O_CLOEXEC);

    if (fd < 0)
        return false;

    const auto text = value + "\n";
    const auto length = (size_t)text.getNumBytesAsUTF8();
    const bool written = ::write (fd, text.toRawUTF8(), length) == (ssize_t)length;
    ::close (fd);
    return written;
}

juce::String UsbMidiGadget::findCardDevice() const
{
    // Card numbers can change with each plugging, so the card is looked up anew by its id. Card 2
    // gives "/dev/snd/midiC2D0"; an empty result means that it has not come yet.
    for (int card = 0; card < 32; ++card)
    {
        const juce::File id ("/proc/asound/card" + juce::String (card) + "/id");

        if (id.existsAsFile() && id.loadFileAsString().trim() == cardId)
            return "/dev/snd/midiC" + juce::String (card) + "D0";
    }

    return {};
}

bool UsbMidiGadget::hostCardPresent() const
{
    // The host's side of the controller: its USB devices, and their interfaces' sound cards.
    const juce::File host ("/sys/devices/platform/dummy_hcd." + indexOf (controller));

    // Follows bus, device and interface down to a card, for example usb1/1-1/1-1:1.0/sound/card2.
    for (const auto& bus : host.findChildFiles (juce::File::findDirectories, false, "usb*"))
        for (const auto& usbDevice : bus.findChildFiles (juce::File::findDirectories, false, "*-*"))
            for (const auto& interface : usbDevice.findChildFiles (juce::File::findDirectories, false, "*:*"))
                if (interface.getChildFile ("sound")
                        .findChildFiles (juce::File::findDirectories, false, "card*")
                        .size() > 0)
                    return true;

    return false;
}

bool UsbMidiGadget::plugIn (const juce::String& product, juce::String& error)
{
    // While plugged in, a new product name is not applied: unplug first to change it.
    if (pluggedIn)
        return true;

    // The name must be in place before the bind, because the host reads it while enumerating.
    if (!writeAttribute (root + "/strings/0x409/product", product))
    {
        error = "cannot name the gadget " + product;
        return false;
    }

    // Cleared before the bind so that run measures afresh, and the clock starts before the bind so
    // that the bind's own time counts.
    enumerationMs = -1.0;
    pluggedAtMs = nowMs();

    if (!writeAttribute (root + "/UDC", controller))
    {
        error = "cannot bind the gadget to " + controller + ": " + juce::String (std::strerror (errno));
        return false;
    }

    // The request is set under the mutex; run sees it on its next turn, and the wait below
    // releases the mutex so that run can open the device.
    std::unique_lock<std::mutex> lock (readingMutex);
    readWanted = true;
    readingChanged.notify_all();

    // Its end may be taken by another program for a moment (one that opens every port): the
    // thread tries again until it has it.
    if (!readingChanged.wait_for (lock, std::chrono::milliseconds (readyWaitMs), [&] { return readFd >= 0; }))
    {
        error = "the gadget's raw MIDI device could not be opened within " + juce::String (readyWaitMs) + " ms";
        return false;
    }

    // run takes this mutex on every turn, so it must not be held during the second wait.
    lock.unlock();

    for (const auto until = nowMs() + readyWaitMs; device < 0 && nowMs() < until;)
    {
        const auto path = findCardDevice();
        const std::lock_guard<std::mutex> guard (deviceMutex);

        // Non-blocking, so that send can keep its own time limit when the host does not read.
        if (path.isNotEmpty())
            device = ::open (path.toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);

        if (device < 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    if (device < 0)
    {
        error = "the gadget's raw MIDI device could not be opened for writing";
        return false;
    }

    // Set once both ends are open. unplug does not look at this flag, so it also undoes a plugIn
    // that gave up half way.
    pluggedIn = true;
    return true;
}

void UsbMidiGadget::closeDevice()
{
    // Waits for a send in progress, which may take up to a second; later sends find -1 and write
    // nothing.
    const std::lock_guard<std::mutex> guard (deviceMutex);

    if (device >= 0)
        ::close (device);

    device = -1;
}

void UsbMidiGadget::unplug()
{
    closeDevice();

    {
        // The thread may be polling or reading the descriptor, so it is asked to close it itself;
        // closing it here could let the number be reused under it. After the time limit the
        // unbinding goes ahead regardless.
        std::unique_lock<std::mutex> lock (readingMutex);
        readWanted = false;
        readingChanged.notify_all();
        readingChanged.wait_for (lock, std::chrono::milliseconds (readyWaitMs), [&] { return readFd < 0; });
    }

    writeAttribute (root + "/UDC", "");
    pluggedIn = false;
}

bool UsbMidiGadget::send (const std::uint8_t* data, size_t size)
{
    // Held for the whole message, so that two senders cannot mix their bytes.
    const std::lock_guard<std::mutex> guard (deviceMutex);
    size_t written = 0;

    for (const auto until = nowMs() + 1000.0; device >= 0 && written < size && nowMs() < until;)
    {
        // Continues after what was accepted: if 400 of 1000 bytes went, the next write offers the
        // remaining 600. A full buffer is retried after a millisecond, another error ends the
        // loop, and on false a first part may have gone out.
        const auto result = ::write (device, data + written, size - written);

        if (result > 0)
            written += (size_t)result;
        else if (result < 0 && errno != EAGAIN && errno != EINTR)
            break;
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    return written == size;
}

void UsbMidiGadget::deliver (const std::uint8_t* read, size_t size)
{
    if (!readStamped)
    {
        receiver (read, size, nowMs());
        return;
    }

    // Frames of up to 16 bytes, each with the moment it came; the bytes of one read go on
    // together, with the first frame's moment.
    std::vector<std::uint8_t> bytes;
    // Negative until a frame with usable bytes is found, so skipped frames do not set the arrival
    // time.
    double firstMs = -1.0;

    // Whole frames only: 70 bytes would give two frames of 32, and the last 6 would be left out.
    for (size_t offset = 0; offset + sizeof (snd_rawmidi_framing_tstamp) <= size; offset += sizeof (snd_rawmidi_framing_tstamp))
    {
        snd_rawmidi_framing_tstamp frame;
        // Copied because the byte buffer need not be aligned for the structure.
        std::memcpy (&frame, read + offset, sizeof (frame));

        if (frame.frame_type != bytesFrame || frame.length == 0
            || frame.length > SNDRV_RAWMIDI_FRAMING_DATA_LENGTH)
            continue;

        // Seconds 12 and nanoseconds 345000000 become 12345.0 ms.
        if (firstMs < 0.0)
            firstMs = (double)frame.tv_sec * 1000.0 + (double)frame.tv_nsec / 1.0e6;

        bytes.insert (bytes.end(), frame.data, frame.data + frame.length);
    }

    if (!bytes.empty())
        receiver (bytes.data(), bytes.size(), firstMs);
}

void UsbMidiGadget::run()
{
    // A multiple of the 32-byte frame, so a full read holds 256 whole frames.
    std::uint8_t buffer[8192];

    while (!threadShouldExit())
    {
        int fd = -1;
        {
            const std::lock_guard<std::mutex> guard (readingMutex);

            if (readWanted && readFd < 0)
            {
                const auto path = findCardDevice();

                if (path.isNotEmpty())
                    readFd = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

                if (readFd >= 0)
                {
                    // Settled before anything is read, since deliver depends on it to tell frames
                    // from plain bytes.
                    readStamped = stampArrivals (readFd);
                    readingChanged.notify_all();
                }
            }
            else if (!readWanted && readFd >= 0)
            {
                ::close (readFd);
                readFd = -1;
                readingChanged.notify_all();
            }

            // The copy can be used without the mutex, because no other thread closes this
            // descriptor.
            fd = readFd;
        }

        // Taken once per plugging, as the result is no longer negative; its precision is that of
        // the loop's turns.
        if (pluggedIn && enumerationMs < 0.0 && hostCardPresent())
            enumerationMs = nowMs() - pluggedAtMs;

        if (fd < 0)
        {
            juce::Thread::sleep (10);
            continue;
        }

        // Continuously: the device's buffer is small, and a reader that falls behind loses bytes.
        pollfd descriptor{fd, POLLIN, 0};

        // Shorter turns while the host's card is awaited give a finer enumeration time. A timeout
        // goes round again, so stop and unplug requests are noticed soon.
        if (::poll (&descriptor, 1, enumerationMs < 0.0 ? 10 : 20) <= 0)
            continue;

        const auto count = ::read (fd, buffer, sizeof (buffer));

        if (count > 0)
            deliver (buffer, (size_t)count);
    }

    // Covers a thread that is stopped while the device is still open.
    const std::lock_guard<std::mutex> guard (readingMutex);

    if (readFd >= 0)
        ::close (readFd);

    readFd = -1;
}
