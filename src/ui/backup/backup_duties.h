// Where the backup screens and automatic backups join the rest of the program: the settings' "Chat
// backup" row, the way into the hidden chats, and the home shell's backup timers and restore offer.
#pragma once

struct HomeDuties;

// Gives the settings their backup screen and the chat list its vault screen.
void installBackupScreens();
// The home shell's backup duties: the password backup when due, the hourly keyed backup clock, and the
// one-time restore offer after the first frame (after any offer already there).
void addBackupDuties(HomeDuties& duties);
