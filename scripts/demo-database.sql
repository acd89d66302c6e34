-- The demo database "kel" that scripts/demo.sh loads: a few small tables with Thai text, primary
-- keys and NULLs, to try the gateway's calls against. Loaded as UTF-8 (utf8mb4).
DROP DATABASE IF EXISTS kel;
CREATE DATABASE kel CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
USE kel;

CREATE TABLE ward (
  ward_id   INT          NOT NULL PRIMARY KEY,
  name      VARCHAR(100) NOT NULL,
  beds      INT          NOT NULL,
  note      VARCHAR(200) NULL
);

INSERT INTO ward VALUES
  (1, 'อายุรกรรมชาย', 30, NULL),
  (2, 'ศัลยกรรมหญิง', 24, 'ปิดปรับปรุงชั้น 2'),
  (3, 'กุมารเวชกรรม', 18, NULL);

CREATE TABLE patient (
  hn          VARCHAR(9)   NOT NULL PRIMARY KEY,
  first_name  VARCHAR(60)  NOT NULL,
  last_name   VARCHAR(60)  NOT NULL,
  birth_date  DATE         NULL,
  phone       VARCHAR(20)  NULL,
  allergy     VARCHAR(200) NULL
);

INSERT INTO patient VALUES
  ('000000001', 'สมชาย', 'ใจดี', '1975-03-14', '081-234-5678', NULL),
  ('000000002', 'สมหญิง', 'รักไทย', '1982-11-02', NULL, 'เพนิซิลลิน'),
  ('000000003', 'ประเสริฐ', 'ศรีสุข', NULL, '089-876-5432', NULL),
  ('000000004', 'มาลี', 'วงศ์ทอง', '2016-07-21', NULL, 'อาหารทะเล');

CREATE TABLE visit (
  visit_id    INT           NOT NULL AUTO_INCREMENT PRIMARY KEY,
  hn          VARCHAR(9)    NOT NULL,
  ward_id     INT           NULL,
  visit_time  DATETIME      NOT NULL,
  diagnosis   VARCHAR(200)  NULL,
  charge      DECIMAL(10,2) NULL,
  KEY visit_hn (hn),
  CONSTRAINT visit_patient FOREIGN KEY (hn) REFERENCES patient (hn),
  CONSTRAINT visit_ward FOREIGN KEY (ward_id) REFERENCES ward (ward_id)
);

INSERT INTO visit (hn, ward_id, visit_time, diagnosis, charge) VALUES
  ('000000001', 1, '2026-12-01 08:30:00', 'ความดันโลหิตสูง', 350.00),
  ('000000001', NULL, '2026-12-10 09:15:00', NULL, NULL),
  ('000000002', 2, '2026-12-05 13:45:00', 'ไส้ติ่งอักเสบ', 18500.50),
  ('000000004', 3, '2026-12-12 10:00:00', 'ไข้หวัดใหญ่', 820.00);
