-- The call-push token is not always a VoIP token.
ALTER TABLE bindings RENAME COLUMN voip_token TO call_token;
