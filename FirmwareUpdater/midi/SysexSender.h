#pragma once

#include "midi/MidiServices.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

/**
    Sends one firmware image to an output in paced blocks, on its own thread ("SysexSender"),
    which starts as soon as the object is constructed.

    The image is cut by position into blocks of packetSize bytes (the rest folded into the last
    block when fewer than two full blocks remain); its last two bytes are never sent. After each
    block the thread pauses length x 0.384 ms plus waitTime ms, counted from the moment the block
    was handed over, or, where the output can tell (MidiOutputPort::waitUntilSent), from the moment
    it has left the computer: a block late on its way is followed by a whole pause, never caught
    up on. A stop request is honoured once the block in progress and its whole pause are over, so
    that a stop takes at most one block and its pause.

    An image the output cannot carry whole (MidiOutputPort::whyCannotCarry) is refused before
    anything is sent; the sending stops at the first sign that the output no longer reaches its
    port, so that no more is handed to a destination that has gone. The owner keeps the output and the
    image alive until the sender is destroyed, and reads complete(), bytes_sent() and lastBlockSent() from
    its own thread meanwhile; onProgress, when given, is called on the sender's thread each time either
    of them has changed, so that the owner need not look more often than that.
*/
class SysexSender : public juce::Thread
{
public:
    SysexSender (MidiOutputPort& output, const juce::MemoryBlock& data, float waitTime, unsigned int packetSize,
                 std::function<void()> onProgress = {});
    ~SysexSender() override;

    void run() override;

    /** Sends one block and pauses after it; returns true when the thread has been asked to stop. */
    bool sendBlock (const unsigned char* data, unsigned int offset, unsigned int length);

    bool complete() const;
    int bytes_sent() const;

    /** Whether the last block has gone to the output; only the pause after it may be left. */
    bool lastBlockSent() const;

    /** Bytes handed to the output so far: a block counts as soon as its send has returned. */
    int bytesHandedOver() const;

    /** Blocks handed to the output so far, and the shortest and longest time between the end of
        one block's send and the start of the next one's (on the clock in use; -1 with fewer than
        two blocks). A long one tells of a sender held up, which an instrument may take for the
        end of the image. */
    int blocksHanded() const;
    double shortestPauseMs() const;
    double longestPauseMs() const;

    /** Why the image was refused before anything was sent; empty when it was not. Read it once
        complete() is true. */
    juce::String getRefusal() const;

    /** How the image went to the output when not as always (MidiOutputPort::beginImage); empty
        otherwise. Read it once complete() is true. */
    juce::String getWay() const;

    /** Whether the sending stopped because the output no longer reached its port. */
    bool lostDestination() const;

    /** The pause after a block of the given length, in whole milliseconds. */
    static int pauseAfterBlock (float waitTime, unsigned int length);

private:
    /** Sends the image's first bytes, block by block, until they are sent or the sending stops. */
    void sendBlocks (const unsigned char* image, juce::int64 remaining);

    MidiOutputPort& output;
    const juce::MemoryBlock& data;
    float waitTime;
    std::atomic<bool> completed { false };
    std::atomic<bool> lastSent { false };
    unsigned int packetSize;
    std::atomic<int> bytesSent { 0 };
    std::atomic<int> handedOver { 0 };
    std::atomic<int> blocksHandedOver { 0 };
    std::atomic<double> shortestPause { 1.0e12 };
    std::atomic<double> longestPause { 0.0 };
    double lastHandedOverMs = 0.0; ///< the sender's thread alone
    std::atomic<bool> destinationLost { false };
    juce::String refusal; ///< written by the sender's thread before completed
    juce::String way;     ///< written by the sender's thread before completed
    const std::function<void()> onProgress;

    JUCE_DECLARE_NON_COPYABLE (SysexSender)
};
