#pragma once

/** The build constants of the application. */
namespace ProjectInfo
{
const char* const projectName = "Quarn 7 Firmware Updater";
const char* const versionString = "1.0.1p5";

/** The model this edition serves: it picks the matching machine of the definition document. */
const char* const deviceName = "Quarn 7";
} // namespace ProjectInfo
