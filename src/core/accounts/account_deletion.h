// The account's scheduled deletion as the other devices see it, and the day it falls on.
#pragma once

#include <QDateTime>
#include <QString>

class AccountDeletion;
class Session;

// The session's AccountDeletion, made on first use with no date.
AccountDeletion& accountDeletionFor(Session& session);

// "5 Mar 2026": the local calendar day of the time.
QString deletionDay(const QDateTime& when);
