/*
 * Gives date and time fields UK texts: one function swaps the program's default locale once, the
 * other sets a single field's locale and picks its format from the sections it already shows.
 */
#include "ui/theme/uk_date_fields.h"

#include <QDateTimeEdit>

#include "core/base/uk_dates.h"

void installUkDateTexts() {
    static bool loaded = false;  // loaded once, never reloaded
    // The flag is set only after a swap, so an unsupported desktop locale is checked again on the
    // next call.
    if (loaded || !UkDelegate::isSupported(QLocale::system())) return;
    QLocale::setDefault(UkDelegate::load());
    loaded = true;
}

void useUkFormat(QDateTimeEdit* field) {
    field->setLocale(UkDelegate::load());
    // Read before the format is replaced, because setDisplayFormat changes the displayed sections.
    const QDateTimeEdit::Sections sections = field->displayedSections();
    const bool date = sections & QDateTimeEdit::DateSections_Mask;
    const bool time = sections & QDateTimeEdit::TimeSections_Mask;
    if (date && time)
        field->setDisplayFormat(UkMaterialLocalizations::dateFieldFormat() + u' ' +
                                UkMaterialLocalizations::timeFieldFormat());
    else if (time)
        field->setDisplayFormat(UkMaterialLocalizations::timeFieldFormat());
    else
        field->setDisplayFormat(UkMaterialLocalizations::dateFieldFormat());
}
