#pragma once

#include <functional>

/**
    Runs a function on the message thread and waits until it has run.

    Called on the message thread itself, the function runs at once. Called on a worker thread, the
    call is posted and waited for, but the wait ends as soon as the calling thread is asked to stop:
    then the function is withdrawn and never runs later (if it had already begun, the wait goes on
    until it has finished). So the message thread may stop a worker at the very moment the worker
    hands something over, and neither waits for the other.

    Returns true when the function ran, false when it was withdrawn.
*/
bool callOnMessageThreadUnlessStopped (std::function<void()> function);
