#pragma once

// A real USB MIDI device without hardware (Linux): a gadget of the kernel's USB gadget framework
// (configfs, the MIDI function usb_f_midi) on a device controller of the kernel's dummy host and
// device controller. To the host side it is a USB MIDI device as an instrument's is, enumerated by
// the USB audio driver (a card and sequencer port "PRODUCT MIDI 1"); pulling its cable (unbinding
// it from its controller) is a real USB disconnect, plugging it in again a new enumeration.

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class UsbMidiGadget : private juce::Thread
{
public:
    /** Called on the gadget's thread with what the host sent, as it arrives, and the moment the
        kernel received the first of these bytes (milliseconds of the monotonic clock, as
        juce::Time::getMillisecondCounterHiRes counts on Linux; the moment they were read where
        the kernel cannot tell). */
    using Receiver = std::function<void (const std::uint8_t* data, size_t size, double arrivedMs)>;

    /** Makes the gadget, unplugged, for the device controller named (in /sys/class/udc, such as
        "dummy_udc.0"); null with the reason in error. Needs root and configfs. */
    static std::unique_ptr<UsbMidiGadget> make (const juce::String& controller, Receiver receiver, juce::String& error);

    /** Unplugs and removes the gadget. */
    ~UsbMidiGadget() override;

    /** Plugs the cable in as a device of that product name, and waits until the gadget's own end
        can be read and written (its card came); false with the reason when it cannot. */
    bool plugIn (const juce::String& product, juce::String& error);

    /** Pulls the cable: the host sees a USB disconnect. */
    void unplug();

    bool isPluggedIn() const { return pluggedIn; }

    /** Sends bytes to the host; false when they could not all go within a second. */
    bool send (const std::uint8_t* data, size_t size);

    /** How long the host took to enumerate the device after the last plugIn, in milliseconds (its
        sound card there came); negative until it has. */
    double getEnumerationMs() const { return enumerationMs; }

private:
    UsbMidiGadget (juce::String controller, juce::String root, Receiver receiver);
    void run() override;
    void deliver (const std::uint8_t* read, size_t size);
    void closeDevice();
    bool writeAttribute (const juce::String& path, const juce::String& value) const;
    juce::String findCardDevice() const;
    bool hostCardPresent() const;

    const juce::String controller; ///< "dummy_udc.0"
    const juce::String root;       ///< the gadget's folder in configfs
    const juce::String cardId;     ///< the gadget side's sound card
    const Receiver receiver;

    std::mutex deviceMutex; ///< guards device, the gadget side's raw MIDI device opened for writing
    int device = -1;

    std::mutex readingMutex; ///< guards what the reading thread and the plugging share
    std::condition_variable readingChanged;
    bool readWanted = false;
    int readFd = -1; ///< the gadget side's raw MIDI device opened for reading, by the thread
    bool readStamped = false; ///< whether the kernel stamps what readFd gives; the thread's alone
    std::atomic<bool> pluggedIn{false};
    std::atomic<double> pluggedAtMs{0.0};
    std::atomic<double> enumerationMs{-1.0};

    JUCE_DECLARE_NON_COPYABLE (UsbMidiGadget)
};
