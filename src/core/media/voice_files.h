// The private folder for decrypted voice notes and videos being played and recordings being made: under the user's
// runtime folder (memory-backed on most desktops, readable by the user alone), made 0700, one subfolder
// per running program. Nothing of it ever goes to the shared temporary folder.
#pragma once

#include <QString>

namespace voice_files {

// This program's folder (made on first use, 0700); empty when it cannot be made.
QString folder();
// Removes what earlier runs left behind: every subfolder whose program no longer runs, and this
// program's own. Called once at start.
void cleanAtStart();
// A new empty file (0600, made exclusively) in folder(), named prefix + stamp + "." + extension, with a
// counter added when that name is taken; empty when none could be made.
QString newFile(const QString& prefix, const QString& stamp, const QString& extension);
// Another parent folder in place of the runtime folder (empty puts it back).
void setRootForTests(const QString& root);

}  // namespace voice_files
