-- The two switches of a production database (create-db --no-demo), at their defaults:
-- TYPE_BLOCK_DESCRIBE 0 puts the block date in letters (-1 leaves it out), ADV_PASS_SECUR 0 mails
-- the stored password (1 issues a new one with every letter).

INSERT INTO qvn_configs (param_name, param_val) VALUES
  ('TYPE_BLOCK_DESCRIBE', '0'),
  ('ADV_PASS_SECUR', '0');
