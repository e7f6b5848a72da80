#include "EngineHarness.h"
#include "TestSupport.h"
#include "TrialProcess.h"

#include <gtest/gtest.h>

#include <map>

// Each fault that the campaign once let through, put back in the updater (through a fault seam
// of the build with tests) or in the document the trials run, for a short campaign aimed at the
// moments that bring it out: the column that stands for its harm must count it.
namespace
{
constexpr int campaignLimitMs = 300000;

const juce::StringArray columns{"trials",   "faults",  "crashes", "hangs",  "false+",
                                "wrongdev", "badsend", "after+",  "badpkg", "unfinish"};

struct CampaignRun
{
    juce::String output;
    int status = -1;
    std::map<juce::String, int> total; ///< the row "all trials" by column
};

CampaignRun runCampaign (const juce::StringArray& arguments)
{
    TrialProcess process;
    juce::StringArray command{TFU_TOOLBOX_EXECUTABLE, "soak", "--speed", "25", "--jobs", "16"};
    command.addArray (arguments);
    CampaignRun run;

    if (!process.start (command))
        return run;

    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32)campaignLimitMs;

    while (process.poll())
    {
        if (juce::Time::getMillisecondCounter() > until)
        {
            process.kill();
            break;
        }

        juce::Thread::sleep (50);
    }

    run.output = process.getOutput() + process.getErrorOutput();
    run.status = process.getEnding().signalled ? -1 : process.getEnding().value;

    for (const auto& line : juce::StringArray::fromLines (run.output))
    {
        if (!line.startsWith ("all trials"))
            continue;

        juce::StringArray fields;
        fields.addTokens (line.fromFirstOccurrenceOf ("all trials", false, false), " ", {});
        fields.removeEmptyStrings();

        for (int i = 0; i < fields.size() && i < columns.size(); ++i)
            run.total[columns[i]] = fields[i].getIntValue();
    }

    return run;
}

/** The built-in document with one piece of it replaced, as a file of the test's. */
juce::File documentWith (const TestSupport::TemporaryFolder& folder, const juce::String& replaced,
                         const juce::String& replacement)
{
    const auto document = EngineHarness::builtInDocument();
    EXPECT_TRUE (document.contains (replaced)) << replaced;
    const auto file = folder / "StateMachines.xml";
    EXPECT_TRUE (file.replaceWithText (document.replace (replaced, replacement)));
    return file;
}

// A Quarn 7 machine whose panel phase trusts the inquiry after its transfer, with no reattach
// check after it: a transfer that sent nothing must not be taken for one that did.
const char* const panelDownloadWithItsCheckRemoved = R"xml(
                <PollingState value="Bootloader detected" gotoState="Error, bootloader detected"/>
            </SendSysEx>
            <Wait time="3.0"/>
            <GotoState state="Waiting for reattach, panel"/>)xml";

const char* const panelDownloadTrustingItsInquiry = R"xml(
                <PollingState value="Bootloader detected" gotoState="Error, bootloader detected"/>
            </SendSysEx>)xml";

const char* const successText = R"xml(<TextField name="InstructionsField" text="Installation successful."/>)xml";

struct PutBackCase
{
    const char* name;
    const char* seam;  ///< a fault seam, or empty
    const char* kinds; ///< what the faults are drawn from
    const char* model;
    int trials;
    const char* replaced;             ///< with a document of the test's: this piece of the built-in one ...
    const char* replacement;          ///< ... replaced by this
    std::vector<const char*> counted; ///< the columns that must count it
    const char* detail;               ///< a text the report of a failing trial holds, or empty
};

void PrintTo (const PutBackCase& c, std::ostream* out)
{
    *out << c.name;
}

class PutBackFault : public ::testing::TestWithParam<PutBackCase>
{
};

std::string caseName (const ::testing::TestParamInfo<PutBackCase>& info)
{
    return info.param.name;
}
} // namespace

TEST_P (PutBackFault, IsCountedByItsColumn)
{
    const auto& c = GetParam();
    TestSupport::TemporaryFolder folder;
    juce::StringArray arguments{"--trials", juce::String (c.trials), "--seed", "7", "--model", c.model, "--kinds",
                                c.kinds};

    if (juce::String (c.seam).isNotEmpty())
        arguments.addArray ({"--put-back", c.seam});

    if (c.replaced != nullptr)
        arguments.addArray ({"--definitions", documentWith (folder, c.replaced, c.replacement).getFullPathName()});

    const auto run = runCampaign (arguments);
    ASSERT_EQ (run.total.size(), (size_t)columns.size()) << run.output;
    EXPECT_EQ (run.total.at ("trials"), c.trials) << run.output;
    EXPECT_EQ (run.status, 1) << run.output;

    for (const auto* column : c.counted)
    {
        EXPECT_GT (run.total.at (column), 0) << column << "\n" << run.output;
    }

    if (juce::String (c.detail).isNotEmpty())
    {
        EXPECT_TRUE (run.output.contains (c.detail)) << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P (
    Campaign, PutBackFault,
    ::testing::Values (PutBackCase{"TransferWithoutOutputCompletes",
                                   "transfer-without-output-completes",
                                   "unplug",
                                   "quarn7",
                                   32,
                                   panelDownloadWithItsCheckRemoved,
                                   panelDownloadTrustingItsInquiry,
                                   {"false+"},
                                   "shown while the instrument holds application 1.2.0, panel 1.1.2 (erased)"},
                       PutBackCase{"LateReplyCreditedToTheOutputAsked",
                                   "late-reply-credited",
                                   "late-replies,other-port",
                                   "both",
                                   48,
                                   nullptr,
                                   nullptr,
                                   {"wrongdev"},
                                   "reached another device"},
                       PutBackCase{"AbortAtExitAfterTheResultLine",
                                   "abort-at-exit",
                                   "click",
                                   "both",
                                   4,
                                   nullptr,
                                   nullptr,
                                   {"crashes"},
                                   "signal 6 (SIGABRT) after its result line"},
                       PutBackCase{"SlowStopMidTransfer",
                                   "slow-sender-stop",
                                   "advanced-mode,updater-restart",
                                   "both",
                                   32,
                                   nullptr,
                                   nullptr,
                                   {"hangs"},
                                   "ms after its stop request"},
                       PutBackCase{"PanelErasedAgainAfterTheSuccess",
                                   "",
                                   "click",
                                   "quarn7",
                                   4,
                                   successText,
                                   R"xml(<TextField name="InstructionsField" text="Installation successful."/>
                          <Wait time="1.0"/><GotoState state="Panel erase"/>)xml",
                                   {"after+", "false+"},
                                   "the success was not kept"},
                       PutBackCase{"AbortOnAConnectionBreak",
                                   "abort-on-connection-break",
                                   "unplug,power-cycle",
                                   "both",
                                   32,
                                   nullptr,
                                   nullptr,
                                   {"crashes"},
                                   "signal 6 (SIGABRT) without a result"}),
    caseName);
