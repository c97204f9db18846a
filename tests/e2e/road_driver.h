// A driver that a test build links into the program: when QUILVARET_ROAD_DRIVER names a local socket, the
// program connects to it and carries out the steps it is sent there, one JSON object a line, answering each
// with one line ({"ok": true} or {"ok": false, "error": "..."}). It finds widgets by objectName (and by the
// text a person or a screen reader meets on them), clicks and types the way a person does, waits on
// conditions up to a time-out, picks files in the file dialog and photographs the screen. It gives the
// program a test camera and microphone, since the virtual X server has neither.
//
// Steps (every one takes "timeout" in ms, default 15000, for the condition it waits on):
//   {"do": "wait",  "name"?, "text"?, "in"?, "painted"?}   until a shown widget (or list row) matches; with
//                                              "painted": true its window is painted before the answer
//   {"do": "front"}                            until the program's window has the keyboard
//   {"do": "gone",  "name"?, "text"?, "in"?}   until none matches
//   {"do": "click", "name"?, "text"?, "in"?, "button"?: "right"}   clicks the match once it is shown and enabled
//   {"do": "press" | "release", "name"?, "text"?, "in"?}            holds the left button down, lets it go
//   {"do": "type",  "name", "text", "clear"?: true}               types into the match's text field
//   {"do": "key",   "name"?, "text"?, "in"?, "key"}              presses a key or a chord ("Return", "Ctrl+V")
//   {"do": "pick",  "path"}                    chooses the file in the open file dialog
//   {"do": "save",  "path"}                    saves under that path in the open save dialog
//   {"do": "shot",  "file"}                    saves the screen once it holds still (at most 2 s)
//   {"do": "video", "name", "changes"?: 3}     until the named video view's frames changed that often
//   {"do": "memory"}                           answers with the program's resident memory in KiB: "rss_kib"
//                                              (of it "anon_kib" and "file_kib"), and the heap's
//                                              "heap_used_kib" and "heap_free_kib"
//   {"do": "libraries"}                        answers with the file names of the shared libraries mapped
//                                              into the program: "libraries"
//   {"do": "quit"}                             ends the program the orderly way
// "name" is an objectName, "text" a piece of the text shown (labels, buttons, fields, accessible names,
// the rows of list views and of the message list), "in" the objectName of a widget to look inside.
#pragma once

namespace road_driver {

// Connects and starts taking steps when the environment asks for it; does nothing otherwise.
void startIfAsked();

}  // namespace road_driver
