#pragma once

/**
    Paces state entries that come faster than a sound document ever makes them: states that jump
    to each other without polling or waiting would otherwise be entered thousands of times a
    second, each entry a report to the window and a line in the log. Entries are free up to a
    burst, then refill at a steady rate; a sound document never comes near the burst, so what it
    does is unchanged. A token bucket, told the time by its caller so that it is plain arithmetic.
*/
class StateEntryPacer
{
public:
    static constexpr double burstEntries = 32.0;
    static constexpr double entriesPerSecond = 4.0;

    /** How long to wait before an entry due at nowMs (a millisecond counter), 0 for at once. The
        entry counts as made when the wait is over. */
    int pauseBeforeEntry (double nowMs)
    {
        if (lastMs >= 0.0 && nowMs > lastMs)
            tokens = tokens + (nowMs - lastMs) * entriesPerSecond / 1000.0;

        if (tokens > burstEntries)
            tokens = burstEntries;

        lastMs = nowMs > lastMs ? nowMs : lastMs;

        if (tokens >= 1.0)
        {
            tokens -= 1.0;
            return 0;
        }

        // The entry is due once a whole token has come in, counted from the last one handed out.
        const auto dueMs = lastMs + (1.0 - tokens) * 1000.0 / entriesPerSecond;
        tokens = 0.0;
        lastMs = dueMs;
        return (int) (dueMs - nowMs) + 1;
    }

private:
    double tokens = burstEntries;
    double lastMs = -1.0;
};
