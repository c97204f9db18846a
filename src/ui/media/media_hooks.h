// Puts the media screens where other screens open them: the chat details' "Media, links and docs" opens
// the chat's media gallery.
#pragma once

void installMediaGallery();
