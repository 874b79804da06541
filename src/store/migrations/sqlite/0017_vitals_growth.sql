-- Height and head circumference for growth charts; the vitals form's starting figures.
ALTER TABLE vitals ADD COLUMN height_cm REAL;
ALTER TABLE vitals ADD COLUMN head_circumference_cm REAL;

INSERT INTO settings (key, value) VALUES ('vitals.default_systolic', '120') ON CONFLICT DO NOTHING;
INSERT INTO settings (key, value) VALUES ('vitals.default_diastolic', '80') ON CONFLICT DO NOTHING;
INSERT INTO settings (key, value) VALUES ('vitals.default_pulse', '78') ON CONFLICT DO NOTHING;
INSERT INTO settings (key, value) VALUES ('vitals.default_temp_f', '98.6') ON CONFLICT DO NOTHING;
INSERT INTO settings (key, value) VALUES ('vitals.default_spo2', '98') ON CONFLICT DO NOTHING;
