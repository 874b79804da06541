// Appointments, clinic hours, doctors' timetables and leave, follow-ups.
import { get, postJSON } from './core.js';
import { withQuery } from '../query.js';

export default {
  dayBook: (day) => get(withQuery('/appointments', { day })),
  bookAppointment: (body) => postJSON('/appointments', body),
  arriveAppointment: (id, details) => postJSON(`/appointments/${id}/arrive`, details),
  cancelAppointment: (id) => postJSON(`/appointments/${id}/cancel`),
  missAppointment: (id) => postJSON(`/appointments/${id}/no-show`),
  clinicHours: () => get('/appointments/hours'),
  setClinicHours: (hours) => postJSON('/appointments/hours', { hours }),
  timetable: (staffId) => get(`/staff/${staffId}/timetable`),
  saveTimetable: (staffId, body) => postJSON(`/staff/${staffId}/timetable`, body),
  stranded: (doctorId) => get(`/appointments/doctors/${doctorId}/stranded`),
  leave: (doctorId) => get(`/appointments/doctors/${doctorId}/leave`),
  markLeave: (doctorId, body) => postJSON(`/appointments/doctors/${doctorId}/leave`, body),
  removeLeave: (leaveId) => postJSON(`/appointments/leave/${leaveId}/remove`),
  runningLate: (doctorId, minutes) => postJSON(`/appointments/doctors/${doctorId}/late`, { minutes }),
  tellStranded: (appointmentId) => postJSON(`/appointments/${appointmentId}/tell`),
  moveVisit: (visitId, doctorId) => postJSON(`/appointments/visits/${visitId}/move`, { doctorId }),
  followUps: () => get('/appointments/follow-ups'),
  appointmentCounts: () => get('/appointments/counts'),
  remindFollowUp: (id) => postJSON(`/appointments/follow-ups/${id}/remind`)
};
