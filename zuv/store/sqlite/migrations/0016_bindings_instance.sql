-- The Contact's +sip.instance, which identifies a device across tokens and Contacts.
ALTER TABLE bindings ADD COLUMN instance TEXT NOT NULL DEFAULT '';
