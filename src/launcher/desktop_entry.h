#pragma once

#include <string>

// The XDG desktop entry that lists the game in the desktop's application
// menu and starts the launcher without arguments.
namespace nivalet::DesktopEntry {

inline constexpr char kIconMissingMessage[] = "Application icon unavailable";
inline constexpr char kEqualsInPathMessage[] =
    "The installation path cannot contain '=' for a desktop entry.";
inline constexpr char kInstalledLinePrefix[] = "Desktop entry installed: ";
// The data home leads into the installation (a relative fallback run from
// inside it, or a home or XDG_DATA_HOME there): the entry would be an
// unlisted file that fails the next verification.
inline constexpr char kInsideInstallationMessage[] =
    "The desktop entry would be written inside the installation.";

// Writes "<data home>/applications/<entry name>.desktop" for the
// installation and prints "Desktop entry installed: <path>". Fails before
// creating anything when the icon is missing, the path holds '=' or the
// entry would land in the installation directory or below it (IoError
// kInsideInstallationMessage, judged by the directories that the kernel
// reaches, whatever links or ".." the data home's path holds).
void Install(const std::string& installation_directory, const std::string& entry_name);

// Escapes a value for a desktop entry: backslash, line feed, carriage
// return and tab, in that order.
std::string EscapeValue(const std::string& text);

// The Exec value for a program path: quoting escapes for the Exec key, then
// EscapeValue. The caller puts it between double quotes.
std::string ExecValue(const std::string& program_path);

// "XDG_DATA_HOME" when it is absolute, else the home directory joined with
// ".local/share" (relative when the home directory is not readable).
std::string DataHome();

// The eight lines of the entry file.
std::string Content(const std::string& installation_directory, const std::string& entry_name);

}  // namespace nivalet::DesktopEntry
