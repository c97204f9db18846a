// UK English texts for the toolkit's date and time fields.
#pragma once

class QDateTimeEdit;

// Makes the UK texts the default for English desktops (any English locale); others keep their own.
void installUkDateTexts();
// Day-first dates and 24-hour times on a field, whatever the desktop's 12/24-hour setting says.
void useUkFormat(QDateTimeEdit* field);
