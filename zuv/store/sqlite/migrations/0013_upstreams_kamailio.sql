-- Upstreams whose users live in a Kamailio database.
ALTER TABLE upstreams ADD COLUMN user_source TEXT NOT NULL DEFAULT 'zuv' CHECK (user_source IN ('zuv', 'kamailio'));
ALTER TABLE upstreams ADD COLUMN kamailio_driver TEXT NOT NULL DEFAULT '' CHECK (kamailio_driver IN ('', 'mysql', 'postgres'));
ALTER TABLE upstreams ADD COLUMN kamailio_host TEXT NOT NULL DEFAULT '';
ALTER TABLE upstreams ADD COLUMN kamailio_port INTEGER NOT NULL DEFAULT 0;
ALTER TABLE upstreams ADD COLUMN kamailio_user TEXT NOT NULL DEFAULT '';
ALTER TABLE upstreams ADD COLUMN kamailio_database TEXT NOT NULL DEFAULT '';
ALTER TABLE upstreams ADD COLUMN kamailio_tls TEXT NOT NULL DEFAULT 'verify' CHECK (kamailio_tls IN ('off', 'require', 'verify'));
ALTER TABLE upstreams ADD COLUMN kamailio_password_enc BLOB;
ALTER TABLE upstreams ADD COLUMN kamailio_use_domain INTEGER NOT NULL DEFAULT 1;
ALTER TABLE upstreams ADD COLUMN kamailio_subscriber_table TEXT NOT NULL DEFAULT 'subscriber';
ALTER TABLE upstreams ADD COLUMN kamailio_username_column TEXT NOT NULL DEFAULT 'username';
ALTER TABLE upstreams ADD COLUMN kamailio_domain_column TEXT NOT NULL DEFAULT 'domain';
ALTER TABLE upstreams ADD COLUMN kamailio_password_column TEXT NOT NULL DEFAULT 'password';
ALTER TABLE upstreams ADD COLUMN kamailio_ha1_column TEXT NOT NULL DEFAULT 'ha1';
ALTER TABLE upstreams ADD COLUMN kamailio_domain_table TEXT NOT NULL DEFAULT 'domain';
ALTER TABLE upstreams ADD COLUMN kamailio_domain_table_column TEXT NOT NULL DEFAULT 'domain';
