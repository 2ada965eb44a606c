-- Demo data for make demo and the schema tests (texts are UTF-8).

SET search_path TO qvn;

-- Also loadable into a database made with --no-demo: its default switches are replaced.
INSERT INTO qvn_configs (param_name, param_val) VALUES
  ('TYPE_BLOCK_DESCRIBE', '1'),
  ('ADV_PASS_SECUR', '0')
  ON CONFLICT (param_name) DO UPDATE SET param_val = excluded.param_val;

-- client_id, emitent, filial, petrol id, petrol type (1 firm, 2 private person), LNR, bonus, name, block date
INSERT INTO clients (client_id, emitent_number, filial_number, wbc_petrol_id, wbc_petrol_type_id,
                     clientislnr, clientisbonus, wbc_name, describe_date_end) VALUES
  (1001, 12, 3, 50001, 1, 0, 0, 'ООО "Ромашка"', '2027-06-30 00:00:00'),
  (1002, 12, 3, 50002, 2, 0, 1, 'Петров Пётр Петрович', NULL),
  (1003, 12, 4, 50003, 1, 1, 0, 'АЗС-Сервис', '3030-01-01 00:00:00'),
  (1004, 12, 4, 50004, 2, 0, 0, 'Сидорова Анна Викторовна', NULL),
  (1005, 15, 1, 50005, 3, 0, 1, 'ТК «Вектор»', '2027-01-15 12:00:00');

-- 1001 and 1003 have stored passwords, 1002's password is unknown, 1004 has no login.
INSERT INTO logins (login_id, client_id, wbl_login_md5, pass, pass_unknown) VALUES
  (2001, 1001, 'romashka', 'Rm7kq2Tz', 0),
  (2002, 1002, 'petrov', NULL, 1),
  (2003, 1003, 'azs_service', 'Az5Serv9', 0),
  (2005, 1005, 'vector', 'Vk8mN3pq', 0);

-- 1003 has two addresses.
INSERT INTO client_emails (client_id, email) VALUES
  (1001, 'info@romashka.example'),
  (1002, 'petrov@mail.example'),
  (1003, 'office@azs-service.example'),
  (1003, 'buh@azs-service.example'),
  (1004, 'sidorova@mail.example'),
  (1005, 'vector@tk-vector.example');
